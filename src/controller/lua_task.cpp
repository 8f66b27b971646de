/*
 * Runs the work on one thread with the Lua stack size and joins it before returning, so the call
 * blocks until the work has ended.
 */
#include "controller/lua_task.hpp"

#include "runtime/guard.hpp"

namespace brenvo_agent::controller {

std::expected<void, util::BoxedError> run_on_lua_thread(runtime::ThreadFactory& threads,
                                                        const std::function<void()>& work) {
  std::expected<void, runtime::Escaped> ran;
  auto thread = threads.start([&](std::stop_token) { ran = runtime::catch_all(work); }, kLuaTask);
  if (!thread) {
    return std::unexpected(util::BoxedError::from_text("Failed starting a thread: " + thread.error().text()));
  }
  // `ran` is written only by the thread, and reading it after join needs no lock.
  thread->join();
  if (!ran) return std::unexpected(util::BoxedError::from_text(runtime::task_ended_text(ran.error())));
  return {};
}

}  // namespace brenvo_agent::controller
