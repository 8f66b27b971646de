/*
 * Exercises the crc16 module through require after preload has registered it. compute checksums
 * its argument as UTF-8 text, and numbers go through their string form. It leaves no global and no
 * metatable behind. Arguments that fail the text conversion raise bad argument #1 together with
 * the converter's own message.
 */
#include "lua/crc16/crc16.hpp"

#include <gtest/gtest.h>

#include "lua/state.hpp"
#include "support/lua_script.hpp"

namespace brenvo_agent::lua::crc16 {
namespace {

using test_support::error_of;
using test_support::eval;

class Crc16Module : public testing::Test {
 protected:
  // preload must succeed before any require in a test body; an ASSERT failure in SetUp skips that
  // body.
  void SetUp() override { ASSERT_TRUE(preload(L)); }
  State state = std::move(State::open().value());
  lua_State* L = state.get();
};

TEST_F(Crc16Module, ComputesXmodemOfStringsAndNumbers) {
  EXPECT_EQ(eval(L, "return require('crc16').compute('123456789')"), "12739");
  EXPECT_EQ(eval(L, "return require('crc16').compute('')"), "0");
  // 123 and '123' checksum alike because numbers are converted to text first.
  EXPECT_EQ(eval(L, "local c = require('crc16') return c.compute(123) == c.compute('123')"), "true");
  EXPECT_EQ(eval(L, "local c = require('crc16') return c.compute(1.5) == c.compute('1.5')"), "true");
  EXPECT_EQ(eval(L, "return getmetatable(require('crc16')) == nil and crc16 == nil"), "true");
}

TEST_F(Crc16Module, RefusesWhatIsNotUtf8Text) {
  const struct {
    const char* code;
    const char* text;
  } cases[] = {
      {"require('crc16').compute('\\255')",
       "bad argument #1: error converting Lua string to &str (invalid utf-8 sequence of 1 bytes from index 0)"},
      {"require('crc16').compute('ab\\195')",
       "bad argument #1: error converting Lua string to &str (incomplete utf-8 byte sequence from index 2)"},
      {"require('crc16').compute(nil)",
       "bad argument #1: error converting Lua nil to String (expected string or number)"},
      {"require('crc16').compute({})",
       "bad argument #1: error converting Lua table to String (expected string or number)"},
      {"require('crc16').compute()", "bad argument #1: error converting Lua nil to String (expected string or number)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(L, c.code), c.text) << c.code;
  // A call with no argument only raises; after it, the module still computes.
  EXPECT_EQ(eval(L, "local ok = pcall(require('crc16').compute) return require('crc16').compute('1')"), "9842");
}

}  // namespace
}  // namespace brenvo_agent::lua::crc16
