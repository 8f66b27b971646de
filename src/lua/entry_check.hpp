#pragma once
// The check LuaJIT makes at every function entry in its interpreter (the state's
// call hook): Lua functions, C functions and LuaJIT's built-in ones, whoever calls
// them, so every level of a recursion through C passes it. A call fails with
// "C stack overflow" while the thread's C stack is short (c_stack.hpp; on a thread
// too small for Lua, with kSmallStackText), and with a memory error ("not enough
// memory") while the state holds more than its cap (allocator.hpp) and a full
// collection does not bring it back under, unless the call comes straight from the
// agent or its function releases what the state holds. Scripts have no `debug`
// library, so they cannot take it away.
// The same hook, called every kStopCheckInstructions VM instructions as well (the
// compiler is off, so every instruction is counted), ends a script whose state was
// asked to stop (stop_request.hpp), also one in a loop that calls nothing. LuaJIT
// counts through a detour in the dispatch of every instruction, whatever the count:
// about a quarter more time for a loop of arithmetic, 2-4% for a small lambda
// (bench/lambda_bench). The count itself only sets how soon such a loop stops.
#include <lua.hpp>

namespace brenvo_agent::lua {

inline constexpr int kStopCheckInstructions = 4096;

// The state must keep a record (state_record.hpp) as its allocator's userdata.
void check_every_entry(lua_State* L);

// Takes the check away while the agent runs code of its own that must not fail
// (finalizers.hpp), and puts it back.
void suspend_entry_check(lua_State* L);
void resume_entry_check(lua_State* L);

// Lets the function at `index` be called also while the state is over its cap: one
// that gives back what an opening took (a file that could not be remembered is
// closed again). Raises on failure; run it inside protect(), after check_every_entry.
void call_over_cap(lua_State* L, int index);

}  // namespace brenvo_agent::lua
