/*
 * Files values in package.loaded instead of the globals; register_class builds, inside protect, a
 * table of numeric constants whose metatable's __call is the constructor, then files it with
 * set_loaded.
 */
#include "lua/package.hpp"

#include "lua/protect.hpp"

namespace brenvo_agent::lua {

void set_loaded(lua_State* L, const char* name) {
  lua_getglobal(L, "package");
  if (!lua_istable(L, -1)) luaL_error(L, "the global 'package' is not a table");
  lua_getfield(L, -1, "loaded");
  if (!lua_istable(L, -1)) luaL_error(L, "'package.loaded' is not a table");
  lua_pushvalue(L, -3);
  lua_setfield(L, -2, name);
  // Pops package, package.loaded and the original value, so the caller's value is consumed as
  // promised.
  lua_pop(L, 3);
}

std::expected<void, Error> register_class(lua_State* L, const char* module, lua_CFunction constructor,
                                          std::span<const Constant> constants) {
  return protect(L, [&](lua_State* state) {
    lua_createtable(state, 0, static_cast<int>(constants.size()));
    for (const auto& constant : constants) {
      lua_pushnumber(state, constant.value);
      lua_setfield(state, -2, constant.name);
    }
    lua_createtable(state, 0, 1);
    lua_pushcfunction(state, constructor);
    lua_setfield(state, -2, "__call");
    lua_setmetatable(state, -2);
    set_loaded(state, module);
  });
}

}  // namespace brenvo_agent::lua
