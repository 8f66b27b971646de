#pragma once
// LuaJIT does not watch the C stack, and a script can recurse through C functions
// (a gsub callback calling gsub, a load reader calling load while the parser is deep
// in an expression, a metamethod called from a library function, a resume inside a
// resume) until it runs off the thread's stack. So the C stack is checked on the way
// down, against a reserve of the calling thread's stack (at most half of it):
// - at every function entry (the state's call hook, see entry_check.hpp): below the
//   reserve the call fails with "C stack overflow";
// - at every resume from a script (coroutine.resume, a function made by
//   coroutine.wrap): the same refusal; LuaJIT runs finalizers and its VM event
//   handlers with the hooks off, so this one still stands there;
// - at every allocation that grows the state (the state's allocator): below half
//   the reserve it is refused, a "not enough memory" error. This covers what runs
//   with the hooks off: every parser level, closure, coroutine and Lua stack growth
//   allocates.
// Between two allocations, code with the hooks off recurses at most as deep as one
// Lua stack allows: 40 MiB of C stack for the worst path found (gsub callbacks, 58 MiB
// in a sanitizer build), which half the reserve leaves room for. A build with
// AddressSanitizer keeps scripts within 40 MiB (calls) and 56 MiB (allocations) of
// the stack's top, since it stops cleaning up after unwinding more than 64 MiB.
#include <cstddef>
#include <lua.hpp>

namespace brenvo_agent::lua {

// The stack a thread that runs Lua asks for when it is started (trigger types and
// their lambdas, the tunnel and its run-lambda tasks, the fan and LED loops, the
// BitScope pass). Untouched stack pages cost address space only, which a 64-bit
// process has plenty of; pages a deep script touched stay with its thread. Threads
// that run no Lua keep the system's default.
inline constexpr std::size_t kScriptThreadStack = std::size_t{256} << 20;

// How much of a thread's stack is kept back from scripts (at most half of it).
inline constexpr std::size_t kCStackReserve = std::size_t{128} << 20;

// Scripts get at least as much of a Lua thread's stack as is kept back, and half
// the reserve covers the deepest recursion between two allocations.
static_assert(kScriptThreadStack >= 2 * kCStackReserve);

// Less than the reserve of this thread's stack is left: no deeper call.
bool c_stack_short();

// Less than half the reserve is left: no more allocation.
bool c_stack_exhausted();

// Puts the check on coroutine.resume and coroutine.wrap. Raises on failure; run it
// inside protect().
void guard_nested_resumes(lua_State* L);

}  // namespace brenvo_agent::lua
