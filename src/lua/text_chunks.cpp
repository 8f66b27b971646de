#include "lua/text_chunks.hpp"

namespace brenvo_agent::lua {
namespace {

// Calls the library's function (upvalue 1) with its argument `ModeAt`, the chunk
// mode, set to "t"; the other arguments pass through.
template <int ModeAt>
int in_text_mode(lua_State* L) {
  if (lua_gettop(L) < ModeAt) lua_settop(L, ModeAt);
  lua_pushliteral(L, "t");
  lua_replace(L, ModeAt);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

int dofile_text(lua_State* L) {
  const char* name = luaL_optstring(L, 1, nullptr);
  lua_settop(L, 1);
  if (luaL_loadfilex(L, name, "t") != 0) return lua_error(L);
  lua_call(L, 0, LUA_MULTRET);
  return lua_gettop(L) - 1;
}

// require's searcher of Lua files, as the library's but text-only: finds the file
// on package.path with package.searchpath (upvalue 1, as the library made it).
int load_lua_module(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  lua_settop(L, 1);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushvalue(L, 1);
  lua_getglobal(L, LUA_LOADLIBNAME);
  lua_getfield(L, -1, "path");
  lua_replace(L, -2);
  if (!lua_isstring(L, -1)) return luaL_error(L, LUA_QL("package.path") " must be a string");
  lua_call(L, 2, 2);
  if (lua_isnil(L, 2)) return 1;  // the message of where it looked
  const char* file = lua_tostring(L, 2);
  if (luaL_loadfilex(L, file, "t") != 0) {
    return luaL_error(L, "error loading module " LUA_QS " from file " LUA_QS ":\n\t%s", name, file,
                      lua_tostring(L, -1));
  }
  return 1;
}

// Replaces `table`.`name` (the table at -1) with `wrapper`, which gets the library's
// function as its upvalue.
void wrap(lua_State* L, const char* name, lua_CFunction wrapper) {
  lua_getfield(L, -1, name);
  lua_pushcclosure(L, wrapper, 1);
  lua_setfield(L, -2, name);
}

}  // namespace

void allow_text_chunks_only(lua_State* L) {
  lua_pushvalue(L, LUA_GLOBALSINDEX);
  wrap(L, "load", in_text_mode<3>);
  wrap(L, "loadstring", in_text_mode<3>);
  wrap(L, "loadfile", in_text_mode<2>);
  lua_pushcfunction(L, dofile_text);
  lua_setfield(L, -2, "dofile");
  lua_pop(L, 1);

  lua_getglobal(L, LUA_LOADLIBNAME);
  lua_getfield(L, -1, "loaders");
  lua_getfield(L, -2, "searchpath");
  lua_pushcclosure(L, load_lua_module, 1);
  lua_rawseti(L, -2, 2);
  lua_pop(L, 2);
}

}  // namespace brenvo_agent::lua
