#pragma once
// The check LuaJIT makes at every function entry in its interpreter (the state's
// call hook): Lua functions, C functions and LuaJIT's built-in ones, whoever calls
// them, so every level of a recursion through C passes it. A call fails with
// "C stack overflow" while the thread's C stack is short (c_stack.hpp; on a thread
// too small for Lua, with kSmallStackText), and with a memory error ("not enough
// memory") while the state holds more than its cap
// (allocator.hpp), unless the call comes straight from the agent. Scripts have no
// `debug` library, so they cannot take it away.
#include <lua.hpp>

namespace brenvo_agent::lua {

// The state must use Allocator::allocate.
void check_every_entry(lua_State* L);

}  // namespace brenvo_agent::lua
