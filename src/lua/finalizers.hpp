#pragma once
// Finalizers that scripts set fail alone. LuaJIT raises a finalizer's error in
// whatever code made the allocation that ran the collector, so the garbage one
// script left could fail the next, innocent one. Scripts can set __gc only on the
// metatable of a userdata: through newproxy(true) or the io library's file
// metatable (the agent's own objects hide theirs, and there is no `debug`). So the
// first gives scripts a stand-in metatable whose __gc field wraps the function in a
// protected call that logs its failure ("Failed running finalizer: ..."), and the
// second is hidden. Reading the stand-in gives the real metatable's fields (__gc as
// wrapped); rawset and rawget on it reach only the stand-in.
#include <lua.hpp>

namespace brenvo_agent::lua {

// Raises on failure; run it inside protect().
void guard_finalizers(lua_State* L);

}  // namespace brenvo_agent::lua
