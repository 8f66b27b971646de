/*
 * Checks that Error::message drops the runtime-error kind and the traceback that Error::text
 * carries, both for errors raised from C functions and for errors raised by scripts. The fixture
 * registers two C functions that raise fixed text. Each case then runs a chunk named driver, so
 * script errors carry a driver:1: position.
 */
#include "lua/error.hpp"

#include <gtest/gtest.h>

#include "lua/callback_error.hpp"
#include "lua/protect.hpp"
#include "lua/state.hpp"

namespace brenvo_agent::lua {
namespace {

// Raises what a device member raises when its node is missing.
int missing_device(lua_State* L) { raise(L, Failure::runtime("No such file or directory (os error 2)").text); }
// The expected message shows this text passing through unchanged, with no position prefix added.
int bad_argument(lua_State* L) { raise(L, "bad argument #2 to `I2c.transfer`: error converting Lua nil to u16"); }

class ErrorMessageTest : public testing::Test {
 protected:
  ErrorMessageTest() {
    lua_register(L, "missing_device", missing_device);
    lua_register(L, "bad_argument", bad_argument);
  }

  // The error of running `code` as the agent gets it.
  Error error_of(const char* code) {
    // With the =driver chunk name, positions read driver:1:. An unexpected success returns an
    // empty Error after the failed expectation.
    auto ran = exec(L, code, "=driver");
    EXPECT_FALSE(ran) << code;
    return ran ? Error{} : ran.error();
  }

  State state = std::move(State::open().value());
  lua_State* L = state.get();
};

TEST_F(ErrorMessageTest, IsTheFailureWithoutRuntimeKindOrTraceback) {
  struct Case {
    const char* code;
    const char* message;
  };
  // A table error object becomes a placeholder text, and a syntax error keeps its syntax error:
  // kind in the message.
  const Case cases[] = {
      {"missing_device()", "No such file or directory (os error 2)"},
      {"local ok, e = pcall(missing_device) error(e)", "No such file or directory (os error 2)"},
      {"bad_argument()", "bad argument #2 to `I2c.transfer`: error converting Lua nil to u16"},
      {"error('boom')", "driver:1: boom"},
      {"error('first line\\nsecond line')", "driver:1: first line\nsecond line"},
      {"error({})", "(error object is a table value)"},
      {"return {", "syntax error: driver:1: unexpected symbol near '<eof>'"},
  };
  for (const auto& c : cases) {
    const Error error = error_of(c.code);
    EXPECT_EQ(error.message(), c.message) << c.code;
  }
}

TEST_F(ErrorMessageTest, TheTextItselfStillCarriesKindAndTraceback) {
  const Error error = error_of("missing_device()");
  EXPECT_TRUE(error.text.starts_with("runtime error: No such file or directory (os error 2)\nstack traceback:"))
      << error.text;
}

}  // namespace
}  // namespace brenvo_agent::lua
