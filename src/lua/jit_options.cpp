/*
 * Turns LuaJIT's compiler off for the whole state, then replaces jit.on, jit.attach and
 * jit.opt.start with C functions that raise; a jit or opt table the state lacks is skipped.
 */
#include "lua/jit_options.hpp"

namespace brenvo_agent::lua {
namespace {

int jit_options_disabled(lua_State* L) { return luaL_error(L, "jit.opt is not available to scripts"); }

int jit_on_disabled(lua_State* L) { return luaL_error(L, "jit.on is not available to scripts"); }

int jit_attach_disabled(lua_State* L) { return luaL_error(L, "jit.attach is not available to scripts"); }

}  // namespace

void seal_jit_options(lua_State* L) {
  luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
  lua_getglobal(L, LUA_JITLIBNAME);
  if (lua_istable(L, -1)) {
    lua_pushcfunction(L, jit_on_disabled);
    lua_setfield(L, -2, "on");
    lua_pushcfunction(L, jit_attach_disabled);
    lua_setfield(L, -2, "attach");
    // lua_getfield pushes a value even when opt is nil, so the pop below is needed on both
    // branches.
    lua_getfield(L, -1, "opt");
    if (lua_istable(L, -1)) {
      lua_pushcfunction(L, jit_options_disabled);
      lua_setfield(L, -2, "start");
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
}

}  // namespace brenvo_agent::lua
