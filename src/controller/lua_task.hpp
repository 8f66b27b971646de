#pragma once
// How a task that runs Lua is started: with the stack a script may need. Tasks
// that run no Lua keep the system's default.
#include "lua/c_stack.hpp"
#include "runtime/threads.hpp"

namespace brenvo_agent::controller {

inline constexpr runtime::ThreadOptions kLuaTask{.stack_size = lua::kScriptThreadStack};

}  // namespace brenvo_agent::controller
