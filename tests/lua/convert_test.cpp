/*
 * Checks how values on a Lua stack turn into C++ values: unsigned integers of a given bit width,
 * UTF-8-checked text, raw bytes, a printable text form and a type name, plus the UTF-8 checker and
 * the lossy repair in util. The fixture opens one state per test. push leaves exactly the value
 * under test at index 1, and shown flattens a Converted result into one string, so each case table
 * pairs a Lua expression with either the value or the full error text.
 */
#include "lua/convert.hpp"

#include <gtest/gtest.h>

#include "lua/protect.hpp"
#include "lua/state.hpp"
#include "util/utf8.hpp"

namespace brenvo_agent::lua {
namespace {

// Pushes the value of a Lua expression.
class ConvertTest : public testing::Test {
 protected:
  // Clearing the stack first keeps the pushed value at index 1 whatever an earlier case left; a
  // failed load or call aborts only this helper, and the test goes on to compare an empty or stale
  // stack.
  void push(const std::string& expression) {
    lua_settop(L, 0);
    ASSERT_TRUE(load(L, "return " + expression, "=value"));
    ASSERT_TRUE(call(L, 0, 1));
  }
  // Errors show their text, strings show as they are and numbers go through std::to_string, so one
  // expected column holds both outcomes.
  template <typename T>
  static std::string shown(const Converted<T>& result) {
    if (!result) return result.error().text();
    if constexpr (std::is_same_v<T, std::string>)
      return *result;
    else
      return std::to_string(*result);
  }
  // L is declared after state, so it is initialised from a state that is already open; swapping
  // the two members would read an unopened state.
  State state = std::move(State::open().value());
  lua_State* L = state.get();
};

struct Case {
  const char* value;
  const char* expected;
};

// Floats truncate toward zero before the range check, so -0.5 passes as 0 while -1 fails. Strings
// are coerced, hex and surrounding spaces included. Each error names the Lua type the value came
// from.
TEST_F(ConvertTest, UnsignedThirtyTwoBits) {
  const Case cases[] = {
      {"2.9", "2"},
      {"-0.5", "0"},
      {"'0x10'", "16"},
      {"' 12 '", "12"},
      {"4294967295", "4294967295"},
      {"4294967296", "error converting Lua integer to u32 (out of range)"},
      {"-1", "error converting Lua integer to u32 (out of range)"},
      {"0/0", "error converting Lua number to u32 (out of range)"},
      {"'4294967296'", "error converting Lua string to u32 (out of range)"},
      {"'abc'", "error converting Lua string to u32 (expected number or string coercible to number)"},
      {"{}", "error converting Lua table to u32 (expected number or string coercible to number)"},
      {"true", "error converting Lua boolean to u32 (expected number or string coercible to number)"},
      {"nil", "error converting Lua nil to u32 (expected number or string coercible to number)"},
  };
  for (const auto& c : cases) {
    push(c.value);
    EXPECT_EQ(shown(to_unsigned(L, 1, 32, "u32")), c.expected) << c.value;
  }
}

// 2^63 is a float above the signed 64-bit maximum yet still converts, while 2^64 is the first
// value refused.
TEST_F(ConvertTest, UnsignedSixtyFourBitsStopsBelowTwoToTheSixtyFour) {
  push("2^64");
  EXPECT_EQ(shown(to_unsigned(L, 1, 64, "u64")), "error converting Lua number to u64 (out of range)");
  push("2^63");
  EXPECT_EQ(shown(to_unsigned(L, 1, 64, "u64")), "9223372036854775808");
}

// to_text accepts numbers and reports where invalid UTF-8 starts; to_bytes takes the same bytes
// unchecked and refuses only types that are not strings or numbers.
TEST_F(ConvertTest, TextAndByteStrings) {
  const Case text_cases[] = {
      {"'abc'", "abc"},
      {"12", "12"},
      {"1.5", "1.5"},
      {"1e100", "1e+100"},
      {"true", "error converting Lua boolean to String (expected string or number)"},
      {"nil", "error converting Lua nil to String (expected string or number)"},
      {"'\\255'", "error converting Lua string to &str (invalid utf-8 sequence of 1 bytes from index 0)"},
      {"'ab\\226\\130'", "error converting Lua string to &str (incomplete utf-8 byte sequence from index 2)"},
  };
  for (const auto& c : text_cases) {
    push(c.value);
    EXPECT_EQ(shown(to_text(L, 1)), c.expected) << c.value;
  }
  push("'\\255'");
  EXPECT_EQ(shown(to_bytes(L, 1)), "\xFF");
  push("{}");
  EXPECT_EQ(shown(to_bytes(L, 1)), "error converting Lua table to string (expected string or number)");
}

// to_text_form accepts every type. Numbers print without exponents (1e20 as all its digits, 1e-7
// as a decimal) and -0.0 prints as 0. __tostring is honoured, but the resulting string is still
// UTF-8 checked.
TEST_F(ConvertTest, TextFormTakesEveryValue) {
  const Case cases[] = {
      {"nil", "nil"},
      {"true", "true"},
      {"12", "12"},
      {"0.1", "0.1"},
      {"1e20", "100000000000000000000"},
      {"-2^63", "-9223372036854775808"},
      {"1e-7", "0.0000001"},
      {"-0.0", "0"},
      {"1/0", "inf"},
      {"setmetatable({}, {__tostring = function() return 'shown' end})", "shown"},
      {"'\\192\\128'", "error converting Lua string to &str (invalid utf-8 sequence of 1 bytes from index 0)"},
  };
  for (const auto& c : cases) {
    push(c.value);
    EXPECT_EQ(shown(to_text_form(L, 1)), c.expected) << c.value;
  }
  // A table's form holds its address, so only the prefix is stable.
  push("{}");
  EXPECT_TRUE(shown(to_text_form(L, 1)).starts_with("table: 0x"));
}

// Numbers that fit a signed 64-bit integer count as integer: -2^63 does, while 2^63 falls just
// outside that range.
TEST_F(ConvertTest, TypeNamesTellIntegersFromOtherNumbers) {
  const Case cases[] = {{"5", "integer"},
                        {"5.5", "number"},
                        {"2^63", "number"},
                        {"-2^63", "integer"},
                        {"0/0", "number"},
                        {"'5'", "string"},
                        {"nil", "nil"},
                        {"print", "function"},
                        {"coroutine.create(print)", "thread"},
                        {"newproxy()", "userdata"}};
  for (const auto& c : cases) {
    push(c.value);
    EXPECT_EQ(type_name(L, 1), c.expected) << c.value;
  }
  lua_pushlightuserdata(L, L);
  EXPECT_EQ(type_name(L, -1), "lightuserdata");
  // An index past the top reads as nil instead of failing.
  EXPECT_EQ(type_name(L, lua_gettop(L) + 1), "nil");
}

TEST(Utf8, ReportsTheFirstBadSequenceAsTheDecoderDoes) {
  const Case cases[] = {
      {"plain ascii text", "ok"},
      {"\xE2\x82\xAC euro", "ok"},
      {"\xF0\x9F\x98\x80", "ok"},
      {"a\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"12345678\xC3", "incomplete utf-8 byte sequence from index 8"},
  };
  // The first bad sequence gives its length in bytes and its start index; a sequence cut off by
  // the end of input is reported as incomplete.
  for (const auto& c : cases) {
    auto error = util::check_utf8(c.value);
    EXPECT_EQ(error ? error->text() : "ok", c.expected) << c.value;
  }
}

// Each bad sequence, whether a single stray byte or a truncated multi-byte start, becomes one
// replacement sequence; valid bytes around it are kept.
TEST(Utf8, LossyFormReplacesEachBadSequence) {
  EXPECT_EQ(util::to_valid_utf8("gpio\xFF\xFE"
                          "chip\xE2\x82"),
            "gpio\xEF\xBF\xBD\xEF\xBF\xBD"
            "chip\xEF\xBF\xBD");
}

}  // namespace
}  // namespace brenvo_agent::lua
