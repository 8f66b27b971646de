#pragma once
// The shape every controller follows: `start()` spawns the controller's tasks and
// returns at once; the tasks run until the process ends.
#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "lua/c_stack.hpp"
#include "runtime/clock.hpp"
#include "runtime/threads.hpp"
#include "util/boxed_error.hpp"

namespace brenvo_agent::controller {

// How a task that runs Lua is started: with the stack a script may need. Tasks
// that run no Lua keep the system's default.
inline constexpr runtime::ThreadOptions kLuaTask{.stack_size = lua::kScriptThreadStack};

// Runs `work` to its end on a thread of the system started as kLuaTask and waits for
// it, for a start() that prepares a Lua state before it returns: Lua runs only on
// such threads. Fails only when the thread cannot be started.
std::expected<void, util::BoxedError> run_on_lua_thread(const std::function<void()>& work);

class Controller {
 public:
  virtual ~Controller() = default;
  virtual std::expected<void, util::BoxedError> start() = 0;
};

// Spawns a detached task that runs `pass` at once and then every `period`, on a
// fixed schedule (overdue ticks catch up back to back). An exception thrown by a
// pass is logged at error under `target` and ends only that pass. Controllers pass
// the clock and thread factory of their environment, and kLuaTask when a pass
// runs Lua.
void spawn_periodic(std::string target, std::chrono::milliseconds period, std::function<void()> pass,
                    runtime::Clock& clock = runtime::system_clock(),
                    runtime::ThreadFactory& threads = runtime::system_threads(), runtime::ThreadOptions options = {});

}  // namespace brenvo_agent::controller
