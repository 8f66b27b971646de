#pragma once
// The JIT compiler's parameters (jit.opt.start: maxmcode, maxtrace, hotloop, ...)
// belong to the agent, not to its scripts: with them a script could let its state's
// machine code grow far past LuaJIT's default bound, memory the state's allocator
// never counts. The compiler itself stays on, with LuaJIT's defaults.
#include <lua.hpp>

namespace brenvo_agent::lua {

// Makes jit.opt.start (the same table is package.loaded["jit.opt"]) refuse every
// call with "jit.opt is not available to scripts". Raises on failure; run it inside
// protect().
void seal_jit_options(lua_State* L);

}  // namespace brenvo_agent::lua
