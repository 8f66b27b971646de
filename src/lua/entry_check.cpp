#include "lua/entry_check.hpp"

#include "lua/state_record.hpp"
#include "lua/c_stack.hpp"
#include "lua/collect.hpp"
#include "lua/stop_request.hpp"

namespace brenvo_agent::lua {
namespace {

// Registry key of the table whose keys are the functions called also over the cap.
const char kOverCapKey = 0;

// An allocation the allocator must refuse, so that the error is LuaJIT's own memory
// error, raised here where the call has not started yet.
void raise_memory_error(lua_State* L, const StateRecord& record) { lua_newuserdata(L, record.limit() + 1); }

// Whether the function being called may run over the cap. Pushes nothing.
bool called_over_cap(lua_State* L, lua_Debug* call) {
  lua_pushlightuserdata(L, const_cast<char*>(&kOverCapKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_istable(L, -1) || !lua_getinfo(L, "f", call)) {
    lua_pop(L, 1);
    return false;
  }
  lua_rawget(L, -2);
  const bool allowed = lua_toboolean(L, -1);
  lua_pop(L, 2);
  return allowed;
}

// The cap counts live data: the garbage is collected before a call is refused. The
// collection runs the state's finalizers from inside this hook: the agent's own, and
// the wrapper that keeps a script's finalizer for later (finalizers.hpp).
bool over_cap_after_collecting(lua_State* L, const StateRecord& record) {
  (void)collect_fully(L);
  return record.memory.over_cap();
}

void check_entry(lua_State* L, lua_Debug* call) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  auto& record = *static_cast<StateRecord*>(ud);
  ++record.hook_runs;
  // Script code runs again, so the collection whose keeps failed is over (the
  // collector runs finalizers with the hooks off): the next one may keep again.
  record.keeping_failed = false;
  if (record.stop_requested()) {
    ++record.hook_raises;
    raise_if_stopped(L, call);
  }
  if (call->event == LUA_HOOKCOUNT) return;
  if (c_stack_short()) {
    ++record.hook_raises;
    lua_pushstring(L, c_stack_too_small() ? kSmallStackText : "C stack overflow");
    lua_error(L);
  }
  if (!record.memory.over_cap()) return;
  // A call with no caller in Lua is the agent's own (the collection after a failure
  // among them), or a coroutine's body starting, whose resume was checked already.
  lua_Debug caller;
  if (!lua_getstack(L, 1, &caller) || called_over_cap(L, call)) return;
  ++record.hook_raises;
  if (over_cap_after_collecting(L, record)) raise_memory_error(L, record);
}

}  // namespace

void check_every_entry(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kOverCapKey));
  lua_newtable(L);
  lua_rawset(L, LUA_REGISTRYINDEX);
  resume_entry_check(L);
}

void suspend_entry_check(lua_State* L) { lua_sethook(L, nullptr, 0, 0); }

void resume_entry_check(lua_State* L) {
  lua_sethook(L, check_entry, LUA_MASKCALL | LUA_MASKCOUNT, kStopCheckInstructions);
}

void call_over_cap(lua_State* L, int index) {
  index = index < 0 && index > LUA_REGISTRYINDEX ? lua_gettop(L) + index + 1 : index;
  lua_pushlightuserdata(L, const_cast<char*>(&kOverCapKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  lua_pushvalue(L, index);
  lua_pushboolean(L, 1);
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

}  // namespace brenvo_agent::lua
