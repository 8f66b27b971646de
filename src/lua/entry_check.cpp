#include "lua/entry_check.hpp"

#include "lua/allocator.hpp"
#include "lua/c_stack.hpp"

namespace brenvo_agent::lua {
namespace {

// An allocation the allocator must refuse, so that the error is LuaJIT's own memory
// error, raised here where the call has not started yet.
void raise_memory_error(lua_State* L, const Allocator& allocator) { lua_newuserdata(L, allocator.limit() + 1); }

void check_entry(lua_State* L, lua_Debug*) {
  if (c_stack_short()) {
    lua_pushstring(L, c_stack_too_small() ? kSmallStackText : "C stack overflow");
    lua_error(L);
  }
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  const auto& allocator = *static_cast<const Allocator*>(ud);
  // A call with no caller in Lua is the agent's own (the collection after a failure
  // among them), or a coroutine's body starting, whose resume was checked already.
  lua_Debug caller;
  if (allocator.over_cap() && lua_getstack(L, 1, &caller)) raise_memory_error(L, allocator);
}

}  // namespace

void check_every_entry(lua_State* L) { lua_sethook(L, check_entry, LUA_MASKCALL, 0); }

}  // namespace brenvo_agent::lua
