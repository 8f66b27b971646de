#include "lua/finalizers.hpp"

#include <exception>
#include <string>
#include <string_view>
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

// Registry keys: the list of kept finalizers, by their objects; and the function
// that keeps one there.
const char kKeptKey = 0;
const char kKeepKey = 0;

// A collection at the cap can fail to keep thousands, and a script can drop as many
// proxies whose finalizers raise: their failures are logged once, with their count
// and the first one's text, where the agent reports them (log_failed_finalizers).
void count_failure(StateRecord& record, std::string_view text) {
  // Kept cut to the length of its log line: the text is the script's choice and
  // lives outside the state's memory cap until it is logged.
  if (record.failed_finalizers++ == 0) record.first_failed_finalizer = util::cut_text(text);
}

// Pops the error a finalizer, or its keep, failed with, and counts it.
void count_failure(lua_State* L, StateRecord& record, int status) {
  try {
    count_failure(record, pop_error(L, status).text);
  } catch (const std::exception&) {
    // Nothing else can be done with the failure, and no exception may reach Lua.
  }
}

// Pops why the agent's own finalizer could not be kept. That is no failure of its
// own (it runs at once), but it is why the script finalizers of this collection that
// are not tried after it fail, so their line names it unless a failure with a text
// of its own came first.
void note_keep_failure(lua_State* L, StateRecord& record, int status) {
  try {
    Error failure = pop_error(L, status);
    if (record.failed_finalizers == 0) record.first_failed_finalizer = util::cut_text(failure.text);
  } catch (const std::exception&) {
    // The line then goes without the reason; no exception may reach Lua.
  }
}

void push_registry(lua_State* L, const char* key) {
  lua_pushlightuserdata(L, const_cast<char*>(key));
  lua_rawget(L, LUA_REGISTRYINDEX);
}

// (object): puts it at the end of the list, made anew after the last was drained.
// Only the object is kept, which keeps its metatable and so its finalizer alive: a
// kept finalizer costs one place, so that what fits the cap alive has room to be
// kept once dropped. May fail for memory.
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
  lua_pushvalue(L, 1);
  lua_rawseti(L, -2, record.kept_end + 1);
  ++record.kept_end;
  return 0;
}

// Keeps the object at 1, in protected mode. Gives the status: not 0 when it could
// not be kept (no memory left), with the error pushed. Once one could not be kept,
// none is tried until the list is run again: each try would grow the list anew, for
// nothing, inside the collector where no stop reaches.
int keep_in_order(lua_State* L, StateRecord& record) {
  if (record.keeping_failed) return -1;
  push_registry(L, &kKeepKey);
  lua_pushvalue(L, 1);
  ++record.hooks_off;
  const int status = lua_pcall(L, 1, 0, 0);
  --record.hooks_off;
  if (status != 0) record.keeping_failed = true;
  return status;
}

// __gc as a script set it (its first upvalue) is not called here: LuaJIT runs
// finalizers with the hooks off, where no stop reaches a script. Its object is kept,
// alive, for run_kept_finalizers, which finds this wrapper again through the object's
// metatable; in protected mode, so that a failure to keep it (no memory left) ends
// only this finalizer, counted for the one line log_failed_finalizers writes. A closing
// state keeps nothing.
int keep_finalizer(lua_State* L) {
  StateRecord* record = StateRecord::of(L);
  if (!record || record->closing) return 0;
  lua_settop(L, 1);
  const int status = keep_in_order(L, *record);
  if (status > 0) {
    count_failure(L, *record, status);
  } else if (status < 0) {
    ++record->failed_finalizers;
  }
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
  if (pending) {
    const int status = keep_in_order(L, *record);
    if (status == 0) return 0;
    if (status > 0) note_keep_failure(L, *record, status);
    lua_settop(L, 1);
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, 1, 0);
  return 0;
}

// What the first kept object's finalizer is.
enum class Kept { kScript, kOwn, kNone };

// Takes the first kept object off the list; pushes the function its metatable's
// wrapper holds and the object (nothing for kNone: its __gc was taken off since).
Kept push_first_kept(lua_State* L, StateRecord& record) {
  push_registry(L, &kKeptKey);
  const int list = lua_gettop(L);
  lua_rawgeti(L, list, record.kept_first + 1);
  lua_pushnil(L);
  lua_rawseti(L, list, record.kept_first + 1);
  ++record.kept_first;
  lua_remove(L, list);
  const int object = lua_gettop(L);
  Kept kind = Kept::kNone;
  if (lua_getmetatable(L, object)) {
    lua_pushliteral(L, "__gc");
    lua_rawget(L, -2);
    const lua_CFunction wrapper = lua_tocfunction(L, -1);
    if (wrapper == keep_finalizer) kind = Kept::kScript;
    if (wrapper == finalize_in_order) kind = Kept::kOwn;
    if (kind != Kept::kNone) {
      lua_getupvalue(L, -1, 1);
      lua_insert(L, object);
    }
    lua_pop(L, 2);
  }
  if (kind == Kept::kNone) lua_pop(L, 1);
  return kind;
}

// Calls the agent's own finalizer pushed with its object. It runs no script code, and
// must run whatever the state is at (a stop, the cap, a short C stack would leave a
// file open for good): so with the hooks off.
void run_own(lua_State* L, StateRecord& record) {
  suspend_entry_check(L);
  const int status = lua_pcall(L, 1, 0, 0);
  resume_entry_check(L);
  if (status != 0) count_failure(L, record, status);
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

// (stand-in, key): the field of the real metatable (the first upvalue); for __gc the
// script's own function, as plain LuaJIT gives it, never its wrapper: called by hand,
// a wrapper would keep whatever it is given for that object's own finalizer (the
// agent's close of a file the script still holds), and set again it would be
// wrapped twice.
int get_field(lua_State* L) {
  lua_settop(L, 2);
  lua_rawget(L, lua_upvalueindex(1));
  if (lua_tocfunction(L, -1) == keep_finalizer) lua_getupvalue(L, -1, 1);
  return 1;
}

// (stand-in, key, value): sets the field of the real metatable (the first upvalue).
// __metatable is what getmetatable gives the script: the stand-in while the script
// sets none (nil gives it back), never the real metatable.
int set_field(lua_State* L) {
  lua_settop(L, 3);
  // A wrapper is set as it is (get_field never gives one out): wrapped again, its
  // keep would keep the object for ever instead of running the script's function.
  if (is_field(L, 2, "__gc") && !lua_isnil(L, 3) && lua_tocfunction(L, 3) != keep_finalizer) {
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
  lua_pushcclosure(L, get_field, 1);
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
  // The collection that could not keep is over: the next may keep again.
  if (record) record->keeping_failed = false;
  if (!record || record->running_kept || record->kept_first == record->kept_end || !hooks_on(L)) return;
  record->running_kept = true;
  while (record->kept_first != record->kept_end && !record->stop_requested()) {
    const Kept kind = push_first_kept(L, *record);
    if (kind == Kept::kNone) continue;
    if (kind == Kept::kOwn) {
      run_own(L, *record);
      continue;
    }
    const int status = lua_pcall(L, 1, 0, 0);
    if (status == 0) continue;
    // A stop is not the finalizer's failure: it ends the script, whose end says why.
    if (record->stop_requested()) {
      lua_pop(L, 1);
    } else {
      count_failure(L, *record, status);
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
    switch (push_first_kept(L, *record)) {
      case Kept::kOwn:
        run_own(L, *record);
        break;
      case Kept::kScript:
        lua_pop(L, 2);
        break;
      case Kept::kNone:
        break;
    }
  }
}

void count_failed_finalizer(lua_State* L, const Error& failure) {
  StateRecord* record = StateRecord::of(L);
  if (!record) return;
  try {
    count_failure(*record, failure.text);
  } catch (const std::exception&) {
    // Counted, without the text.
  }
}

void log_failed_finalizers(lua_State* L) {
  StateRecord* record = StateRecord::of(L);
  if (!record) return;
  if (record->failed_finalizers == 0) {
    std::string().swap(record->first_failed_finalizer);  // a reason noted for none
    return;
  }
  record->keeping_failed = false;
  const int count = std::exchange(record->failed_finalizers, 0);
  try {
    const std::string text = std::exchange(record->first_failed_finalizer, std::string());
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
