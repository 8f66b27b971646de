/*
 * Tests FileContents, which either wraps gRPC slices and skips a given number of leading bytes, or
 * holds an already decoded string. joined checks that chunks never yields an empty chunk and that
 * their lengths add up to size().
 */
#include "api/file_contents.hpp"

#include <gtest/gtest.h>

namespace brenvo_agent::api {
namespace {

// Each chunk is a view, copied by value; an empty one would fail the EXPECT.
std::string joined(const FileContents& contents) {
  std::string out;
  for (const auto chunk : contents.chunks()) {
    EXPECT_FALSE(chunk.empty());
    out += chunk;
  }
  EXPECT_EQ(out.size(), contents.size());
  return out;
}

TEST(FileContents, FramingIsSkippedAcrossSlices) {
  struct Case {
    std::vector<std::string> slices;
    size_t skip;
    std::string expected;
  };
  // The cases cover a skip that spans three separate slices, a skip that uses up every byte and
  // leaves "", and an empty slice in the middle of the input.
  const std::vector<Case> cases = {
      {{"\x0a\x03" "abc"}, 2, "abc"},
      {{"\x0a", "\x05" "ab", "cde"}, 2, "abcde"},
      {{"\x0a", "\x80", "\x01", "xy"}, 3, "xy"},
      {{std::string("\x0a\x00", 2)}, 2, ""},
      {{"\x0a\x02", "", "ab"}, 2, "ab"},
  };
  for (const auto& c : cases) {
    std::vector<grpc::Slice> slices;
    for (const auto& s : c.slices) slices.emplace_back(s);
    EXPECT_EQ(joined(FileContents::in_slices(std::move(slices), c.skip)), c.expected) << c.expected;
  }
  EXPECT_EQ(joined(FileContents::decoded("whole")), "whole");
  EXPECT_EQ(joined(FileContents::decoded("")), "");
}

}  // namespace
}  // namespace brenvo_agent::api
