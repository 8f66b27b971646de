/*
 * Tests the preload of the periphery module. The aggregate table must hold the same class tables
 * registered under their own names. A registration that fails partway must keep the earlier ones
 * and report the Lua error.
 */
#include "lua/periphery/periphery.hpp"

#include <gtest/gtest.h>

#include "lua/state.hpp"
#include "support/lua_script.hpp"

namespace brenvo_agent::lua::periphery {
namespace {

using test_support::eval;

TEST(Periphery, AggregateHoldsTheRegisteredClassTables) {
  auto state = State::open().value();
  lua_State* L = state.get();
  ASSERT_TRUE(preload(L));
  EXPECT_EQ(eval(L, R"(
    local p = require('periphery')
    return p.GPIO == require('periphery.GPIO') and p.I2C == require('periphery.I2C')
       and p.LED == require('periphery.LED') and p.Serial == require('periphery.Serial')
  )"),
            "true");
  // Class tables expose no instance methods, so read and write look up as nil.
  EXPECT_EQ(eval(L, "return tostring(require('periphery.LED').read) .. tostring(require('periphery.GPIO').write)"),
            "nilnil");
  // Preload sets no globals.
  EXPECT_EQ(eval(L, "return periphery == nil and GPIO == nil"), "true");
  // The aggregate was built at preload, not at the first require.
  EXPECT_EQ(eval(L,
                 "package.loaded['periphery'] = nil package.loaded['periphery.LED'] = 'replaced' "
                 "return type(require('periphery').LED)"),
            "table");
}

TEST(Periphery, AFailedRegistrationKeepsTheEarlierOnes) {
  auto state = State::open().value();
  lua_State* L = state.get();
  // Proxies package.loaded so every store goes to the real table, except periphery.LED, which
  // raises.
  ASSERT_TRUE(exec(L, R"(
    local loaded = package.loaded
    package.loaded = setmetatable({}, {
      __index = loaded,
      __newindex = function(t, key, value)
        if key == 'periphery.LED' then error('no LEDs here') end
        rawset(loaded, key, value)
      end})
  )",
                   "=guard"));
  auto result = preload(L);
  ASSERT_FALSE(result);
  // The chunk name =guard makes the error location start with guard:.
  EXPECT_TRUE(result.error().text.starts_with("runtime error: guard:")) << result.error().text;
  EXPECT_NE(result.error().text.find("no LEDs here"), std::string::npos);
  // Only GPIO and I2C, stored before the failing LED, remain. Serial and the aggregate loader are
  // absent, so preload stops at the first failed registration.
  EXPECT_EQ(eval(L,
                 "return type(package.loaded['periphery.GPIO']) .. type(package.loaded['periphery.I2C']) .. "
                 "type(package.loaded['periphery.LED']) .. type(package.loaded['periphery.Serial']) .. "
                 "type(package.preload['periphery'])"),
            "tabletablenilnilnil");
}

}  // namespace
}  // namespace brenvo_agent::lua::periphery
