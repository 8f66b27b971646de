#include "lua/hooks.hpp"

#include <gtest/gtest.h>

#include "lua/state.hpp"
#include "lua/stop_request.hpp"
#include "support/lua_script.hpp"

namespace brenvo_agent::lua {
namespace {

using test_support::error_of;

// A reader for lua_load that calls the script function at the bottom of the stack:
// what that raises, lua_load catches in a protected call of its own.
const char* call_script(lua_State* L, void*, size_t* size) {
  lua_pushvalue(L, 1);
  lua_call(L, 0, 0);
  *size = 0;
  return nullptr;
}

// (function): loads with a reader that calls it, the way LuaJIT's own load did,
// then gives back whether the hooks were on after that and after keep_hooks_on.
int load_through_c(lua_State* L) {
  const int loaded = lua_load(L, call_script, nullptr, "=reader");
  lua_pop(L, 1);
  const bool after_load = hooks_on(L);
  const bool kept = keep_hooks_on(L);
  lua_pushboolean(L, after_load);
  lua_pushboolean(L, kept && hooks_on(L));
  lua_pushinteger(L, loaded);
  return 3;
}

int stop_now(lua_State* L) {
  stop_request_of(L)->request("the test is over");
  return 0;
}

// A stop or a call over the cap raised from the hook inside a protected call from C
// leaves the hooks off; they are put back, again and again, and a stop still ends a
// loop afterwards.
TEST(Hooks, LeftOffByAProtectedCallFromCTheyArePutBack) {
  auto state = State::open(std::size_t{8} << 20).value();
  lua_State* L = state.get();
  lua_pushcfunction(L, load_through_c);
  lua_setglobal(L, "load_through_c");
  lua_pushcfunction(L, stop_now);
  lua_setglobal(L, "stop_now");
  const char* over_cap =
      "local off, on = load_through_c(function() local t = {} for i = 1, 1e6 do t[i] = ('x'):rep(1000 + i) end end) "
      "return tostring(off) .. ' ' .. tostring(on)";
  for (int round = 0; round < 3; ++round) EXPECT_EQ(test_support::eval(L, over_cap), "false true");
  EXPECT_EQ(error_of(L, "load_through_c(function() stop_now() while true do end end) while true do end"),
            "runtime error: stopped: the test is over");
}

}  // namespace
}  // namespace brenvo_agent::lua
