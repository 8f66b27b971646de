#pragma once
// The JIT compiler stays off in the agent's states: LuaJIT's compiled code does not
// survive every allocation failure, and reaching the memory cap must always end in a
// Lua error. Scripts cannot turn it back on (jit.on), nor set its parameters
// (jit.opt.start: maxmcode, maxtrace, hotloop, ...), which would let a state's
// machine code grow past anything the state's allocator counts.
#include <lua.hpp>

namespace brenvo_agent::lua {

// Turns the compiler off and makes jit.on and jit.opt.start (the same table is
// package.loaded["jit.opt"]) refuse every call with "jit.on is not available to
// scripts" and "jit.opt is not available to scripts". Raises on failure; run it
// inside protect().
void seal_jit_options(lua_State* L);

}  // namespace brenvo_agent::lua
