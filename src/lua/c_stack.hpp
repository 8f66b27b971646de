#pragma once
// LuaJIT does not watch the C stack, and a script can recurse through C functions
// (a gsub callback calling gsub, a load reader calling load while the parser is deep
// in an expression, a metamethod called from a library function, a resume inside a
// resume) until it runs off the thread's stack. So Lua runs only on threads started
// with kScriptThreadStack (a state refuses to run on a smaller one), and the C stack
// is checked on the way down, against a reserve kept back from scripts:
// - at every function entry (the state's call hook, see entry_check.hpp): below the
//   reserve the call fails with "C stack overflow";
// - at every resume from a script (coroutine.resume, a function made by
//   coroutine.wrap): the same refusal; LuaJIT runs finalizers and its VM event
//   handlers with the hooks off, so this one still stands there;
// - at every allocation that grows the state (the state's allocator): below half
//   the reserve it is refused, a "not enough memory" error. This covers what runs
//   with the hooks off: every parser level, closure, coroutine and Lua stack growth
//   allocates.
// With the hooks off, code recurses unchecked from the last check until it allocates
// or its Lua stack is full: it reaches another Lua stack only through the resume
// check, and a finalizer runs on the Lua stack of the code that set off the
// collection. So the reserve must hold the deepest C recursion one Lua stack allows.
// Measured on x86-64 (stack_depth_test measures again in every build and fails when
// a path no longer fits): a gsub callback called as a tail call goes 13,096 levels
// deep in 112 MiB; other paths through the libraries at most 70 MiB (a gsub callback
// not called as a tail call), through the periphery constructors at most 21 MiB.
// The worst arrangement found, a finalizer started just above the reserve that
// resumes a coroutine whose Lua stack it grew to the largest beforehand, leaves 16 MiB
// of the 128 MiB reserve. A build with AddressSanitizer keeps scripts within 40 MiB
// (calls) and 56 MiB (allocations) of the stack's top, since it stops cleaning up
// after unwinding more than 64 MiB; LuaJIT is not instrumented there, so the paths
// measure much the same, and the worst arrangement leaves 104 MiB.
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

// Lua runs only on threads started with kScriptThreadStack, since the reserve holds
// only there. On a thread with a smaller stack, or one whose stack the system does
// not tell, every call, resume and allocation of a state is refused, and opening a
// state or loading a chunk fails with this text.
inline constexpr const char* kSmallStackText = "Lua runs only on threads started with a stack of 256 MiB";
bool c_stack_too_small();

// Less than the reserve of this thread's stack is left: no deeper call.
bool c_stack_short();

// Less than half the reserve is left: no more allocation.
bool c_stack_exhausted();

// How much of this thread's stack is left below the caller, and how much of it calls
// must leave (the reserve, more in a sanitizer build); 0 on a thread too small.
std::size_t c_stack_left();
std::size_t c_stack_reserve();

// Puts the check on coroutine.resume and coroutine.wrap. Raises on failure; run it
// inside protect().
void guard_nested_resumes(lua_State* L);

}  // namespace brenvo_agent::lua
