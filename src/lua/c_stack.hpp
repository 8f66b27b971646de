#pragma once
// LuaJIT does not watch the C stack. Within one coroutine the Lua stack's slot limit
// bounds how deep C functions can recurse through Lua: the worst found, gsub with a
// table whose __index calls gsub again, takes 40 MiB of C stack before "stack
// overflow" (58 MiB in a sanitizer build), and agent tasks reserve 256 MiB. But every
// coroutine has a Lua stack of its own, so a script nesting resumes inside such
// recursions could use any amount of C stack. A resume from a script
// (coroutine.resume, or a function made by coroutine.wrap) is therefore refused with
// "C stack overflow" while less than a reserve of the calling thread's stack is left:
// a quarter of the stack, at most kCStackReserve, which one more coroutine cannot
// use up.
#include <cstddef>
#include <lua.hpp>

namespace brenvo_agent::lua {

inline constexpr std::size_t kCStackReserve = std::size_t{96} << 20;

// The stack a thread that runs Lua asks for when it is started (trigger types and
// their lambdas, the tunnel's requests, the fan and LED loops, the blade driver's
// callers). LuaJIT does not watch the C stack: a script recursing through C
// functions (a gsub callback calling gsub, a resume inside a resume, a constructor
// re-entered from __index) uses C stack for every level until one of LuaJIT's own
// limits stops it, the Lua stack's slots or the state's memory cap. Within one
// coroutine that takes up to 40 MiB (58 MiB in a sanitizer build); 256 MiB leaves
// room for that and for the reserve above. Untouched stack pages cost address
// space only, which a 64-bit process has plenty of; pages a deep script touched
// stay with its thread. Threads that run no Lua keep the system's default.
inline constexpr std::size_t kScriptThreadStack = std::size_t{256} << 20;

// Puts the check on coroutine.resume and coroutine.wrap. Raises on failure; run it
// inside protect().
void guard_nested_resumes(lua_State* L);

}  // namespace brenvo_agent::lua
