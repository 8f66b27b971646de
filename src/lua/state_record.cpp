/*
 * Returns the StateRecord a state keeps as its allocator userdata, or nullptr when its allocator
 * is not allocate.
 */
#include "lua/state_record.hpp"

namespace brenvo_agent::lua {

StateRecord* StateRecord::of(lua_State* L) {
  void* ud = nullptr;
  if (lua_getallocf(L, &ud) != &allocate) return nullptr;
  return static_cast<StateRecord*>(ud);
}

}  // namespace brenvo_agent::lua
