#include "lua/finalizers.hpp"

#include <exception>
#include <string>
#include <utility>

#include "log/log.hpp"
#include "lua/entry_check.hpp"
#include "lua/hooks.hpp"
#include "lua/protect.hpp"
#include "lua/state_record.hpp"
#include "lua/stop_request.hpp"
#include "util/cut_text.hpp"

namespace brenvo_agent::lua {
namespace {

constexpr const char* kTarget = "brenvo_agent::lua";

// Registry keys: the list of kept finalizers, each a function and its object in two
// places one after the other; and the function that keeps one there.
const char kKeptKey = 0;
const char kKeepKey = 0;

void log_failure(lua_State* L, int status) {
  try {
    const std::string text = pop_error(L, status).text;
    log::error(kTarget, "Failed running finalizer: {}", util::cut_text(text));
  } catch (const std::exception&) {
    // Nothing else can be done with the failure, and no exception may reach Lua.
  }
}

// A collection at the cap can fail to keep thousands: they are logged once, with
// their count, where the agent reports them (log_failed_keeps).
void count_failed_keep(lua_State* L, StateRecord& record, int status) {
  try {
    const std::string text = pop_error(L, status).text;
    if (record.failed_keeps++ == 0) record.first_failed_keep = text;
  } catch (const std::exception&) {
    // Nothing else can be done with the failure, and no exception may reach Lua.
  }
}

void push_registry(lua_State* L, const char* key) {
  lua_pushlightuserdata(L, const_cast<char*>(key));
  lua_rawget(L, LUA_REGISTRYINDEX);
}

// Each kept finalizer takes three places in the list: its function, its object, and
// whether it is the agent's own (one that runs no script code).
constexpr int kPlaces = 3;

// (function, object, own): puts them at the end of the list, made anew after the
// last was drained. May fail for memory.
int keep(lua_State* L) {
  StateRecord& record = *StateRecord::of(L);
  push_registry(L, &kKeptKey);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushlightuserdata(L, const_cast<char*>(&kKeptKey));
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
  for (int place = 1; place <= kPlaces; ++place) {
    lua_pushvalue(L, place);
    lua_rawseti(L, -2, kPlaces * record.kept_end + place);
  }
  ++record.kept_end;
  return 0;
}

// Keeps the function at the top with the object at 1, in protected mode; pops the
// function. Gives the status: not 0 when it could not be kept (no memory left), with
// the error pushed.
int keep_in_order(lua_State* L, StateRecord& record, bool own) {
  const int function = lua_gettop(L);
  push_registry(L, &kKeepKey);
  lua_pushvalue(L, function);
  lua_pushvalue(L, 1);
  lua_pushboolean(L, own);
  ++record.hooks_off;
  const int status = lua_pcall(L, 3, 0, 0);
  --record.hooks_off;
  lua_remove(L, function);
  return status;
}

// __gc as a script set it (its first upvalue) is not called here: LuaJIT runs
// finalizers with the hooks off, where no stop reaches a script. It is kept with its
// object, which it keeps alive, for run_kept_finalizers; in protected mode, so that a
// failure to keep it (no memory left) ends only this finalizer, counted for the one
// line log_failed_keeps writes. A closing state keeps nothing.
int keep_finalizer(lua_State* L) {
  StateRecord* record = StateRecord::of(L);
  if (!record || record->closing) return 0;
  lua_settop(L, 1);
  lua_pushvalue(L, lua_upvalueindex(1));
  if (const int status = keep_in_order(L, *record, false); status != 0) count_failed_keep(L, *record, status);
  return 0;
}

// The agent's own finalizer (the first upvalue) of a file or device a script may
// use in its finalizers. LuaJIT finalizes the objects of one collection newest first,
// so a script finalizer kept before this one belongs to a newer object, which may use
// this one: like plain LuaJIT, it must find it still open. So while script
// finalizers are kept, this one is kept after them; else, or when it cannot be kept,
// it runs now.
int finalize_in_order(lua_State* L) {
  lua_settop(L, 1);
  StateRecord* record = StateRecord::of(L);
  const bool pending = record && !record->closing && record->kept_first != record->kept_end;
  lua_pushvalue(L, lua_upvalueindex(1));
  if (pending) {
    if (keep_in_order(L, *record, true) == 0) return 0;
    lua_pop(L, 1);
    lua_pushvalue(L, lua_upvalueindex(1));
  }
  lua_insert(L, 1);
  lua_call(L, 1, 0);
  return 0;
}

// Takes the first kept finalizer off the list: pushes its function and its object;
// gives whether it is the agent's own.
bool push_first_kept(lua_State* L, StateRecord& record) {
  push_registry(L, &kKeptKey);
  const int list = lua_gettop(L);
  for (int place = 1; place <= kPlaces; ++place) {
    lua_rawgeti(L, list, kPlaces * record.kept_first + place);
    lua_pushnil(L);
    lua_rawseti(L, list, kPlaces * record.kept_first + place);
  }
  ++record.kept_first;
  const bool own = lua_toboolean(L, -1);
  lua_pop(L, 1);
  lua_remove(L, list);
  return own;
}

// Calls the agent's own finalizer pushed with its object. It runs no script code, and
// must run whatever the state is at (a stop, the cap, a short C stack would leave a
// file open for good): so with the hooks off.
void run_own(lua_State* L) {
  suspend_entry_check(L);
  const int status = lua_pcall(L, 1, 0, 0);
  resume_entry_check(L);
  if (status != 0) log_failure(L, status);
}

// The list is drained: its table keeps the size it grew to, so it goes.
void drop_drained_list(lua_State* L, StateRecord& record) {
  record.kept_first = record.kept_end = 0;
  lua_pushlightuserdata(L, const_cast<char*>(&kKeptKey));
  lua_pushnil(L);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

// The options of LuaJIT's collectgarbage.
constexpr const char* kCollectOptions[] = {"stop",     "restart",    "collect",   "count", "step",
                                           "setpause", "setstepmul", "isrunning", nullptr};

// collectgarbage as the library makes it (the first upvalue), then the finalizers the
// collection kept; a stop that came meanwhile is raised here. A C function: the
// frame of a Lua one would hold slots the collector takes for live. The
// arguments are checked here first, so that their errors name the function as the
// script called it.
int collect_then_finalize(lua_State* L) {
  if (!lua_isnoneornil(L, 1)) luaL_checkoption(L, 1, nullptr, kCollectOptions);
  if (!lua_isnoneornil(L, 2)) luaL_checkinteger(L, 2);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  run_kept_finalizers(L);
  raise_if_stopped(L);
  return lua_gettop(L);
}

bool is_field(lua_State* L, int index, std::string_view name) {
  return lua_type(L, index) == LUA_TSTRING && std::string_view(lua_tostring(L, index)) == name;
}

// (stand-in, key, value): sets the field of the real metatable (the first upvalue).
// __metatable is what getmetatable gives the script: the stand-in while the script
// sets none (nil gives it back), never the real metatable.
int set_field(lua_State* L) {
  lua_settop(L, 3);
  if (is_field(L, 2, "__gc") && !lua_isnil(L, 3)) {
    lua_pushcclosure(L, keep_finalizer, 1);
  } else if (is_field(L, 2, "__metatable") && lua_isnil(L, 3)) {
    lua_pop(L, 1);
    lua_pushvalue(L, 1);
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
// behind a stand-in, which getmetatable gives the script instead. Every object with
// a script's finalizer comes from here, so the finalizers kept meanwhile run here
// first: a loop that drops proxies never piles them up to the cap.
int guarded_newproxy(lua_State* L) {
  run_kept_finalizers(L);
  raise_if_stopped(L);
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
  order_finalizer(L, metatable);
  lua_pop(L, 3);
}

}  // namespace

void guard_finalizers(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kKeepKey));
  lua_pushcfunction(L, keep);
  lua_rawset(L, LUA_REGISTRYINDEX);
  lua_getglobal(L, "collectgarbage");
  lua_pushcclosure(L, collect_then_finalize, 1);
  lua_setglobal(L, "collectgarbage");
  lua_getglobal(L, "newproxy");
  lua_pushcclosure(L, guarded_newproxy, 1);
  lua_setglobal(L, "newproxy");
  hide_file_metatable(L);
}

void run_kept_finalizers(lua_State* L) {
  StateRecord* record = StateRecord::of(L);
  if (!record || record->running_kept || record->kept_first == record->kept_end || !hooks_on(L)) return;
  record->running_kept = true;
  while (record->kept_first != record->kept_end && !record->stop_requested()) {
    if (push_first_kept(L, *record)) {
      run_own(L);
      continue;
    }
    const int status = lua_pcall(L, 1, 0, 0);
    if (status == 0) continue;
    // A stop is not the finalizer's failure: it ends the script, whose end says why.
    if (record->stop_requested()) {
      lua_pop(L, 1);
    } else {
      log_failure(L, status);
    }
  }
  if (record->kept_first == record->kept_end) drop_drained_list(L, *record);
  record->running_kept = false;
}

void finish_kept_finalizers(lua_State* L) {
  StateRecord* record = StateRecord::of(L);
  if (!record) return;
  record->closing = true;
  while (record->kept_first != record->kept_end) {
    if (push_first_kept(L, *record)) {
      run_own(L);
    } else {
      lua_pop(L, 2);
    }
  }
}

void log_failed_keeps(lua_State* L) {
  StateRecord* record = StateRecord::of(L);
  if (!record || record->failed_keeps == 0) return;
  const int count = std::exchange(record->failed_keeps, 0);
  try {
    const std::string text = util::cut_text(record->first_failed_keep);
    if (count == 1) {
      log::error(kTarget, "Failed running finalizer: {}", text);
    } else {
      log::error(kTarget, "Failed running {} finalizers: {}", count, text);
    }
  } catch (const std::exception&) {
    // The log could not take it; the count is gone either way.
  }
}

void order_finalizer(lua_State* L, int metatable) {
  lua_getfield(L, metatable, "__gc");
  if (!lua_iscfunction(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  lua_pushcclosure(L, finalize_in_order, 1);
  lua_setfield(L, metatable, "__gc");
}

}  // namespace brenvo_agent::lua
