#include "lua/hooks.hpp"

#include "lua/entry_check.hpp"
#include "lua/protect.hpp"
#include "lua/state_record.hpp"

namespace brenvo_agent::lua {
namespace {

// Registry keys: the probe, the function that fails, and a coroutine kept ready to
// fail in it (made beforehand, so that putting the hooks back allocates nothing).
const char kProbeKey = 0;
const char kFailKey = 0;
const char kResetKey = 0;

constexpr const char* kStuckText = "its hooks could not be put back";

int probe(lua_State*) { return 0; }

int fail(lua_State* L) {
  lua_pushnil(L);
  return lua_error(L);
}

void push_registry(lua_State* L, const char* key) {
  lua_pushlightuserdata(L, const_cast<char*>(key));
  lua_rawget(L, LUA_REGISTRYINDEX);
}

// A coroutine whose function fails as soon as it is resumed.
void prepare_reset(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kResetKey));
  lua_State* coroutine = lua_newthread(L);
  push_registry(L, &kFailKey);
  lua_xmove(L, coroutine, 1);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

// The error in the kept coroutine unwinds through its resume, where LuaJIT takes the
// mark off. The coroutine is spent then; a new one is made for the next time.
void reset_hooks(lua_State* L) {
  push_registry(L, &kResetKey);
  lua_State* coroutine = lua_tothread(L, -1);
  lua_pop(L, 1);
  if (!coroutine || lua_status(coroutine) != 0 || lua_gettop(coroutine) != 1) return;
  lua_resume(coroutine, 0);
  lua_pushlightuserdata(L, const_cast<char*>(&kResetKey));
  lua_pushnil(L);
  lua_rawset(L, LUA_REGISTRYINDEX);
  (void)protect(L, prepare_reset);
}

}  // namespace

bool hooks_on(lua_State* L) {
  const StateRecord* record = StateRecord::of(L);
  if (!record) return true;
  const auto before = record->hook_runs;
  push_registry(L, &kProbeKey);
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 1);
    return true;
  }
  if (lua_pcall(L, 0, 0, 0) != 0) lua_pop(L, 1);
  return record->hook_runs != before;
}

bool keep_hooks_on(lua_State* L) {
  // No error left the hook since the last look: the hooks are as they were then.
  if (StateRecord* record = StateRecord::of(L)) {
    if (record->hook_raises == record->hook_raises_seen) return true;
    record->hook_raises_seen = record->hook_raises;
  }
  if (hooks_on(L)) return true;
  reset_hooks(L);
  if (hooks_on(L)) return true;
  if (StopRequest* stop = stop_request_of(L)) stop->request(kStuckText);
  return false;
}

void prepare_hook_checks(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kProbeKey));
  lua_pushcfunction(L, probe);
  call_over_cap(L, -1);
  lua_rawset(L, LUA_REGISTRYINDEX);
  lua_pushlightuserdata(L, const_cast<char*>(&kFailKey));
  lua_pushcfunction(L, fail);
  lua_rawset(L, LUA_REGISTRYINDEX);
  prepare_reset(L);
}

}  // namespace brenvo_agent::lua
