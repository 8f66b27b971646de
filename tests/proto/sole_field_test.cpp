/*
 * Tests sole_bytes_field on hand-built encodings. It must return the offset and size of field 1's
 * bytes only when the whole message is one length-delimited field 1 with a minimal, complete
 * length varint. Padding, truncation, extra bytes, repeats, other fields and other wire types all
 * give nothing.
 */
#include "proto/sole_field.hpp"

#include <gtest/gtest.h>

#include "proto/codec.hpp"
#include "proto/messages.hpp"

namespace brenvo_agent::proto {
namespace {

namespace v1 = brenvo::agent::v1;

TEST(SoleBytesField, FoundOnlyInThePlainestFormAndAlwaysAsTheDecoderReadsIt) {
  // 300 bytes need a two-byte length varint. AC 02 reads as 0x2C + 2 * 128 = 300.
  const std::string big(300, 'z');
  struct Case {
    std::string name;
    std::string message;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"short", std::string("\x0a\x03" "abc"), "abc"},
      {"empty field", std::string("\x0a\x00", 2), ""},
      {"two-byte length", std::string("\x0a\xac\x02") + big, big},
      {"empty message", "", std::nullopt},
      {"padded length", std::string("\x0a\x83\x00" "abc", 5), std::nullopt},
      {"length past the end", std::string("\x0a\x04" "abc"), std::nullopt},
      {"bytes after the field", std::string("\x0a\x02" "abc"), std::nullopt},
      {"field twice", std::string("\x0a\x01" "a" "\x0a\x01" "b"), std::nullopt},
      {"other field first", std::string("\x12\x01" "a" "\x0a\x01" "b"), std::nullopt},
      {"varint key", std::string("\x08\x01"), std::nullopt},
      {"unended length", std::string("\x0a\x80\x80"), std::nullopt},
      {"ten-byte length", std::string("\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = sole_bytes_field(c.message, 1);
    ASSERT_EQ(found.has_value(), c.expected.has_value()) << c.name;
    if (!found) continue;
    const auto bytes = std::string_view(c.message).substr(found->offset, found->size);
    EXPECT_EQ(bytes, *c.expected) << c.name;
    // Every accepted case must also decode as GetFileContentsResponse with identical contents, so
    // the found slice never disagrees with the decoder.
    auto decoded = decode_as<v1::GetFileContentsResponse>(c.message);
    ASSERT_TRUE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded->contents(), bytes) << c.name;
  }
  // The same single field 1 is not found when field 2 or field number 0 is requested.
  EXPECT_FALSE(sole_bytes_field(std::string("\x0a\x01" "a"), 2));
  EXPECT_FALSE(sole_bytes_field(std::string("\x0a\x01" "a"), 0));
}

}  // namespace
}  // namespace brenvo_agent::proto
