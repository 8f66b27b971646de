#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "util/utf8.hpp"

namespace brenvo_agent::platform {
namespace {

// A child's output: lines of random lengths (now and then one longer than the
// edge), some of them with multi-byte characters, some ending in CRLF.
std::string generated_output(std::mt19937& random) {
  static const std::vector<std::string> pieces = {"a", "word ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
  std::uniform_int_distribution<size_t> total(0, 5 * kOutputEdge);
  std::uniform_int_distribution<int> line_kind(0, 99);
  std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1);
  const size_t wanted = total(random);
  std::string out;
  while (out.size() < wanted) {
    const int kind = line_kind(random);
    const size_t length = kind < 2 ? kOutputEdge + 1000 : kind < 10 ? 0 : kind % 120;
    for (size_t i = 0; i < length; ++i) out += pieces[piece(random)];
    out += kind % 3 == 0 ? "\r\n" : "\n";
  }
  if (line_kind(random) < 30 && !out.empty()) out.pop_back();  // a last line without its end
  return out;
}

TEST(OutputEdges, HeadAndTailAreWholeLinesWithinTheEdgeAndAccountForEveryByte) {
  std::mt19937 random(20261213);
  for (int round = 0; round < 300; ++round) {
    const auto text = generated_output(random);
    const auto logged = output_edges(text);
    const auto context = "round " + std::to_string(round) + ", " + std::to_string(text.size()) + " bytes";
    ASSERT_EQ(logged.head.size() + logged.left_out + logged.tail.size(), text.size()) << context;
    EXPECT_TRUE(text.starts_with(logged.head)) << context;
    EXPECT_TRUE(text.ends_with(logged.tail)) << context;
    EXPECT_EQ(util::check_utf8(logged.head), std::nullopt) << context;
    EXPECT_EQ(util::check_utf8(logged.tail), std::nullopt) << context;
    if (text.size() <= 2 * kOutputEdge) {
      EXPECT_EQ(logged.head.size(), text.size()) << context;
      continue;
    }
    EXPECT_LE(logged.head.size(), kOutputEdge) << context;
    EXPECT_LE(logged.tail.size(), kOutputEdge) << context;
    EXPECT_GT(logged.left_out, 0u) << context;
    // A line end within an edge is where the cut falls: the head keeps every
    // whole line that fits, the tail starts right after a line end.
    const auto first = std::string_view(text).substr(0, kOutputEdge);
    if (first.find('\n') != std::string_view::npos) {
      EXPECT_TRUE(logged.head.ends_with('\n')) << context;
      EXPECT_EQ(first.substr(logged.head.size()).find('\n'), std::string_view::npos) << context;
    }
    const auto last = std::string_view(text).substr(text.size() - kOutputEdge);
    const auto end = last.find('\n');
    if (end != std::string_view::npos && end + 1 < last.size()) {
      EXPECT_EQ(text[text.size() - logged.tail.size() - 1], '\n') << context;
      EXPECT_EQ(logged.tail.size(), last.size() - end - 1) << context;
    }
  }
}

// The runner keeps a stream as it comes, in reads of whatever size the pipe
// gives, and must keep what kept_output keeps of the whole stream.
TEST(OutputEdges, TheRunnerKeepsWhatKeptOutputKeepsOfTheWholeStream) {
  std::mt19937 random(20261214);
  test_support::TempDir dir;
  SpawnRunner runner;
  for (int round = 0; round < 12; ++round) {
    const auto text = generated_output(random);
    const auto file = dir.path() / "out";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    auto ran = runner.run({"cat", file.string()});
    ASSERT_TRUE(ran.has_value());
    const auto context = "round " + std::to_string(round) + ", " + std::to_string(text.size()) + " bytes";
    EXPECT_EQ(ran->out, kept_output(text)) << context;
    if (text.size() > 2 * kOutputEdge) {
      const auto edges = output_edges(text);
      EXPECT_NE(ran->out.find("[" + std::to_string(edges.left_out) + " bytes of output left out]\n"), std::string::npos)
          << context;
    }
  }
}

}  // namespace
}  // namespace brenvo_agent::platform
