/*
 * Pins the debug text forms by example: how quoted escapes a string, the shortest-digit text
 * float_text gives doubles and floats, how to_valid_utf8 replaces bad bytes, and optional_quoted's
 * None and Some forms.
 */
#include "util/debug_text.hpp"
#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace brenvo_agent::util;

TEST(DebugText, QuotesAndEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain 'text'", R"("plain 'text'")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"t\tr\rn\n", R"("t\tr\rn\n")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f", R"("\u{7f}")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},  // printable non-ASCII unchanged
      {"\xC2\xA0", R"("\u{a0}")"},                                     // no-break space (Zs)
      {"\xE2\x80\x8B", R"("\u{200b}")"},                               // zero width space (Cf)
      {"\xE2\x80\xA8", R"("\u{2028}")"},                               // line separator (Zl)
      {"e\xCC\x81", R"("e\u{301}")"},                                  // combining acute (Grapheme_Extend)
      {"\xEE\x80\x80", R"("\u{e000}")"},                               // private use (Co)
      {"bad\xFF", R"("bad\u{fffd}")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(brenvo_agent::util::quoted(in), want) << in;
}

TEST(DebugText, FloatForms) {
  // In these cases plain decimal runs from 0.0001 to 9999999999999998.0, while 2.5e-5 and 1e16
  // take exponent form with no plus sign or leading zero; whole numbers keep a trailing .0.
  const std::pair<double, std::string> doubles[] = {
      {0.0, "0.0"},     {-0.0, "-0.0"},    {1.0, "1.0"},           {0.25, "0.25"},     {100.0, "100.0"},
      {1e-4, "0.0001"}, {2.5e-5, "2.5e-5"}, {1e16, "1e16"},         {1.2345e20, "1.2345e20"},
      {9999999999999998.0, "9999999999999998.0"}, {0.1, "0.1"},   {-3.5e-7, "-3.5e-7"},
      {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [value, want] : doubles) EXPECT_EQ(float_text(value), want) << want;
  EXPECT_EQ(float_text(0.00001f), "1e-5");
  EXPECT_EQ(float_text(20.0f), "20.0");
  EXPECT_EQ(float_text(0.1f), "0.1");  // shortest for the float, not the widened double
  EXPECT_EQ(float_text(55.0f), "55.0");
  // Shortest digits also above the range where a float is exact.
  EXPECT_EQ(float_text(1.234e12f), "1234000000000.0");
  // 1.23456789e8f is stored as 123456792, and 123456790 is the shortest text that reads back as
  // that float.
  EXPECT_EQ(float_text(1.23456789e8f), "123456790.0");
  EXPECT_EQ(float_text(-0.00012f), "-0.00012");
  EXPECT_EQ(float_text(123.456), "123.456");
  EXPECT_EQ(float_text(1e15), "1000000000000000.0");
}

TEST(DebugText, ValidUtf8ReplacesInvalidBytes) {
  EXPECT_EQ(to_valid_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(to_valid_utf8("\xC3"), "\xEF\xBF\xBD");  // truncated sequence
  // None and Some("") differ, so an empty string never looks like an absent one.
  EXPECT_EQ(optional_quoted(std::nullopt), "None");
  EXPECT_EQ(optional_quoted(std::string()), R"(Some(""))");
}
