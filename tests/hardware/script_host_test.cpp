/*
 * Tests the script host, which loads Lua driver modules into a state, initialises them with named
 * parameters and calls their functions with typed arguments. A module is loaded under a name.
 * init_script_module then hands a new context table, with the params, to the module's init.
 * call_script_function passes that context first, then the arguments, and leaves the requested
 * number of results on the stack. The tests check argument conversion, that loaded modules stay
 * out of reach of require and globals, that failures return the Lua error text with the stack left
 * empty, and that a second init replaces the context.
 */
#include "hardware/script_host.hpp"

#include <gtest/gtest.h>

#include "support/lua_script.hpp"

namespace brenvo_agent::hardware {
namespace {

using test_support::eval;
using test_support::first_line;

// Also serves as the chunk name, which is why load and runtime errors read
// "brenvo.hardware.test:<line>".
constexpr const char* kModule = "brenvo.hardware.test";

// Records what the host hands to the driver in globals the test reads back.
constexpr const char* kDriver = R"(
local M = {}
function M.init(context, params)
  context.device = params.device
  context.addr = params.addr
  context.objects = (context.objects or 0) + 1
  inits = (inits or 0) + 1
  last_context = context
end
function M.describe(context, n, flag, text)
  return context.device .. ' ' .. context.addr .. ' ' .. tostring(n) .. ' ' .. tostring(flag) .. ' ' .. text, 'second'
end
function M.fail(context) error('device gone') end
return M
)";

class ScriptHostTest : public testing::Test {
 protected:
  // Only the first line of the error text is compared, so anything after it does not affect the
  // expected strings.
  std::string error_of(std::expected<void, lua::Error> result) {
    return result ? "<no error>" : first_line(result.error().text);
  }

  // init sees these by name in its params table, with addr as a Lua integer.
  const std::vector<ScriptParam> params{{"device", "/dev/i2c-1"}, {"addr", std::int64_t{26}}};
  lua::State state = std::move(new_script_state(lua::periphery::Devices::system()).value());
  lua_State* L = state.get();
};

TEST_F(ScriptHostTest, LoadsInitialisesAndCallsADriver) {
  ASSERT_TRUE(load_script_module(L, kModule, kDriver));
  ASSERT_TRUE(init_script_module(L, kModule, params));
  const std::vector<ScriptArg> args{std::uint64_t{75}, true, std::string("x")};
  // Asking for 2 results leaves describe's two return values on the stack, the last one on top.
  ASSERT_TRUE(call_script_function(L, kModule, "describe", args, 2));
  EXPECT_STREQ(lua_tostring(L, -2), "/dev/i2c-1 26 75 true x");
  EXPECT_STREQ(lua_tostring(L, -1), "second");
  lua_pop(L, 2);
  // With no result count given, nothing is left behind and the stack is back to empty.
  ASSERT_TRUE(call_script_function(L, kModule, "describe", args));
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(ScriptHostTest, DriversAreKeptOutOfReachOfScripts) {
  ASSERT_TRUE(load_script_module(L, kModule, kDriver));
  ASSERT_TRUE(init_script_module(L, kModule, params));
  // The module is registered neither in package.loaded nor as a global M, while the periphery
  // library stays requirable.
  EXPECT_TRUE(eval(L, "return require('brenvo.hardware.test')")
                  .error()
                  .starts_with("runtime error: module 'brenvo.hardware.test' not found"));
  EXPECT_EQ(eval(L, "return package.loaded['brenvo.hardware.test']"), "nil");
  EXPECT_EQ(eval(L, "return rawget(_G, 'M')"), "nil");
  EXPECT_EQ(eval(L, "return type(require('periphery').I2C)"), "table");
}

TEST_F(ScriptHostTest, ACallBeforeInitFailsAndLeavesTheStateUsable) {
  ASSERT_TRUE(load_script_module(L, kModule, kDriver));
  // Before init there is no context to pass, so the call fails converting nil to a table; an
  // unknown module name fails the same way.
  EXPECT_EQ(error_of(call_script_function(L, kModule, "describe", {})), "error converting Lua nil to table");
  EXPECT_EQ(error_of(call_script_function(L, "brenvo.hardware.none", "describe", {})),
            "error converting Lua nil to table");
  EXPECT_EQ(lua_gettop(L), 0);
  ASSERT_TRUE(init_script_module(L, kModule, params));
  EXPECT_TRUE(call_script_function(L, kModule, "describe", {{std::uint64_t{1}, false, std::string("y")}}));
}

TEST_F(ScriptHostTest, ASecondInitReplacesTheContext) {
  ASSERT_TRUE(load_script_module(L, kModule, kDriver));
  ASSERT_TRUE(init_script_module(L, kModule, params));
  ASSERT_TRUE(eval(L, "first_context = last_context"));
  ASSERT_TRUE(init_script_module(L, kModule, params));
  // inits counts both calls, but objects is 1 because the second init got a new table instead of
  // reusing the first.
  EXPECT_EQ(eval(L, "return inits .. ' ' .. last_context.objects .. ' ' .. tostring(first_context ~= last_context)"),
            "2 1 true");
}

TEST_F(ScriptHostTest, ReportsEachFailureWithTheLuaError) {
  // A module must evaluate to a table, so returning 5 fails as an integer-to-table conversion.
  EXPECT_EQ(error_of(load_script_module(L, kModule, "return 5")), "error converting Lua integer to table");
  EXPECT_EQ(error_of(load_script_module(L, kModule, "return {")),
            "syntax error: brenvo.hardware.test:1: unexpected symbol near '<eof>'");
  EXPECT_EQ(error_of(load_script_module(L, kModule, "error('at load')")),
            "runtime error: brenvo.hardware.test:1: at load");
  EXPECT_EQ(error_of(init_script_module(L, "brenvo.hardware.none", params)), "error converting Lua nil to table");
  ASSERT_TRUE(load_script_module(L, kModule, "return { init = 'not a function' }"));
  EXPECT_EQ(error_of(init_script_module(L, kModule, params)), "error converting Lua string to function");
  ASSERT_TRUE(load_script_module(L, kModule, kDriver));
  ASSERT_TRUE(init_script_module(L, kModule, params));
  EXPECT_EQ(error_of(call_script_function(L, kModule, "fail", {})),
            "runtime error: brenvo.hardware.test:13: device gone");
  EXPECT_EQ(error_of(call_script_function(L, kModule, "absent", {})), "error converting Lua nil to function");
  // Errors raised by the periphery library come back as its own message, with no "runtime error"
  // prefix.
  ASSERT_TRUE(load_script_module(L, kModule, "return { init = function() require('periphery.LED')() end }"));
  EXPECT_EQ(error_of(init_script_module(L, kModule, params)), "LED needs a name: LED(name)");
  // After every kind of failure above, the host has popped everything it pushed.
  EXPECT_EQ(lua_gettop(L), 0);
}

}  // namespace
}  // namespace brenvo_agent::hardware
