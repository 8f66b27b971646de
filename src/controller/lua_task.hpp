#pragma once
// How a task that runs Lua is started: with the stack a script may need. Tasks
// that run no Lua keep the system's default.
#include <expected>
#include <functional>

#include "lua/c_stack.hpp"
#include "runtime/threads.hpp"
#include "util/boxed_error.hpp"

namespace brenvo_agent::controller {

inline constexpr runtime::ThreadOptions kLuaTask{.stack_size = lua::kScriptThreadStack};

// Runs `work` to its end on a thread of `threads` started as kLuaTask and waits for
// it, for a start() that prepares a Lua state before it returns, or a task without
// the Lua stack that has one piece of Lua to run: Lua runs only on such threads.
// Fails when the thread cannot be started, and with what the work threw (out of
// memory, say): "Task ended by an unexpected error: ...".
std::expected<void, util::BoxedError> run_on_lua_thread(runtime::ThreadFactory& threads,
                                                        const std::function<void()>& work);

}  // namespace brenvo_agent::controller
