#include "lua/collect.hpp"

#include "lua/state_record.hpp"
#include "lua/protect.hpp"

namespace brenvo_agent::lua {
namespace {

const char kCollectorKey = 0;

int collect(lua_State* L) {
  lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}

}  // namespace

void keep_collector(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kCollectorKey));
  lua_pushcfunction(L, collect);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

// A failing finalizer leaves the cycle in its finalizing phase; the next full
// collection takes the finalizers still pending along.
std::vector<Error> collect_fully(lua_State* L) {
  std::vector<Error> failures;
  while (failures.size() < kMaxFinalizerErrors) {
    lua_pushlightuserdata(L, const_cast<char*>(&kCollectorKey));
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (!lua_isfunction(L, -1)) {
      lua_pop(L, 1);
      break;
    }
    const int status = lua_pcall(L, 0, 0, 0);
    if (status == 0) break;
    failures.push_back(pop_error(L, status));
  }
  return failures;
}

bool near_memory_cap(lua_State* L) {
  const StateRecord* record = StateRecord::of(L);
  if (!record) return false;
  const Memory& memory = record->memory;
  return memory.cap != 0 && memory.in_use > memory.cap - memory.cap / 8;
}

}  // namespace brenvo_agent::lua
