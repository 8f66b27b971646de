#include "lua/finalizers.hpp"

#include <exception>
#include <string>

#include "log/log.hpp"
#include "lua/state_record.hpp"
#include "lua/protect.hpp"
#include "util/cut_text.hpp"

namespace brenvo_agent::lua {
namespace {

constexpr const char* kTarget = "brenvo_agent::lua";

void log_failure(lua_State* L, int status) {
  const std::string text = pop_error(L, status).text;
  log::error(kTarget, "Failed running finalizer: {}", util::cut_text(text));
}

// __gc as a script set it (its first upvalue), in protected mode: its failure is
// logged and ends only this finalizer. LuaJIT runs finalizers with the hooks off.
int run_finalizer(lua_State* L) {
  lua_settop(L, 1);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  StateRecord* record = StateRecord::of(L);
  if (record) ++record->hooks_off;
  const int status = lua_pcall(L, 1, 0, 0);
  if (record) --record->hooks_off;
  if (status == 0) return 0;
  try {
    log_failure(L, status);
  } catch (const std::exception&) {
    // Nothing else can be done with the failure, and no exception may reach Lua.
  }
  return 0;
}

// (stand-in, key, value): sets the field of the real metatable (the first upvalue).
int set_field(lua_State* L) {
  lua_settop(L, 3);
  if (lua_type(L, 2) == LUA_TSTRING && std::string_view(lua_tostring(L, 2)) == "__gc" && !lua_isnil(L, 3)) {
    lua_pushcclosure(L, run_finalizer, 1);
  }
  lua_rawset(L, lua_upvalueindex(1));
  return 0;
}

// Pushes a stand-in for the metatable at `index` (absolute): an empty table whose own
// metatable, hidden itself, reads and writes the real one.
void push_stand_in(lua_State* L, int index) {
  lua_newtable(L);
  lua_createtable(L, 0, 3);
  lua_pushvalue(L, index);
  lua_setfield(L, -2, "__index");
  lua_pushvalue(L, index);
  lua_pushcclosure(L, set_field, 1);
  lua_setfield(L, -2, "__newindex");
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_setmetatable(L, -2);
}

// newproxy as the library makes it (the first upvalue); a new metatable is hidden
// behind a stand-in, which getmetatable gives the script instead.
int guarded_newproxy(lua_State* L) {
  const bool new_metatable = lua_isboolean(L, 1) && lua_toboolean(L, 1);
  lua_settop(L, 1);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, 1, 1);
  if (!new_metatable || !lua_getmetatable(L, 1)) return 1;
  const int metatable = lua_gettop(L);
  push_stand_in(L, metatable);
  lua_setfield(L, metatable, "__metatable");
  lua_settop(L, 1);
  return 1;
}

// The file methods move to a table of their own: the file metatable was its own
// __index, which gave it to any script (io.stdout.__index).
void hide_file_metatable(lua_State* L) {
  lua_getglobal(L, LUA_IOLIBNAME);
  lua_getfield(L, -1, "stdout");
  if (!lua_getmetatable(L, -1)) {
    lua_pop(L, 2);
    return;
  }
  const int metatable = lua_gettop(L);
  lua_newtable(L);
  const int methods = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, metatable) != 0) {
    const bool method = lua_type(L, -2) == LUA_TSTRING && !std::string_view(lua_tostring(L, -2)).starts_with("__");
    if (method) {
      lua_pushvalue(L, -2);
      lua_insert(L, -2);
      lua_rawset(L, methods);
    } else {
      lua_pop(L, 1);
    }
  }
  lua_setfield(L, metatable, "__index");
  lua_pushboolean(L, 0);
  lua_setfield(L, metatable, "__metatable");
  lua_pop(L, 3);
}

}  // namespace

void guard_finalizers(lua_State* L) {
  lua_getglobal(L, "newproxy");
  lua_pushcclosure(L, guarded_newproxy, 1);
  lua_setglobal(L, "newproxy");
  hide_file_metatable(L);
}

}  // namespace brenvo_agent::lua
