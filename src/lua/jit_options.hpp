#pragma once
// The JIT compiler stays off in the agent's states: LuaJIT's compiled code does not
// survive every allocation failure, and reaching the memory cap must always end in a
// Lua error. Scripts cannot turn it back on (jit.on), nor set its parameters
// (jit.opt.start: maxmcode, maxtrace, hotloop, ...), which would let a state's
// machine code grow past anything the state's allocator counts. Nor can they attach
// handlers to the compiler's events (jit.attach): those run with the hooks off, so
// unchecked against the C stack and the memory cap, on every later compile of the
// state, the agent's own among them.
#include <lua.hpp>

namespace brenvo_agent::lua {

// Turns the compiler off and makes jit.on, jit.attach and jit.opt.start (the same
// table is package.loaded["jit.opt"]) refuse every call with "jit.on is not
// available to scripts", "jit.attach is not available to scripts" and "jit.opt is
// not available to scripts". Raises on failure; run it
// inside protect().
void seal_jit_options(lua_State* L);

}  // namespace brenvo_agent::lua
