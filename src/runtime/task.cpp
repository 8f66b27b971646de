/*
 * Starts each task on a detached thread and guards its body with run_guarded. It shares a finished
 * flag with the returned handle.
 */
#include "runtime/task.hpp"

#include "log/log.hpp"

namespace brenvo_agent::runtime {

void log_spawn_failure(const std::string& log_target, const util::IoError& error) {
  log::error(log_target, "Failed spawning a task: {}", error.text());
}

TaskHandle spawn(std::function<void(std::stop_token)> body, std::string log_target, ThreadFactory& threads,
                 ThreadOptions options) {
  // The flag is shared between the handle and the thread's lambda, so it stays valid whichever of
  // them goes first.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto thread = threads.start(
      [body = std::move(body), finished, target = log_target](std::stop_token stop) {
        run_guarded([&] { body(std::move(stop)); }, target);
        // This is set after run_guarded returns, so it is also set when the body threw.
        finished->store(true);
      },
      options);
  if (!thread) {
    // No thread could be made: the task counts as ended, so a supervisor tries
    // again at its next tick.
    log_spawn_failure("brenvo_agent::runtime", thread.error());
    finished->store(true);
    // A source with no stop state makes request_stop on this handle do nothing.
    return TaskHandle(finished, std::stop_source(std::nostopstate));
  }
  auto stop = thread->get_stop_source();
  thread->detach();
  return TaskHandle(finished, std::move(stop));
}

TaskHandle spawn(std::function<void()> body, std::string log_target, ThreadFactory& threads, ThreadOptions options) {
  // Wraps the body in the stop-token form and ignores the token.
  return spawn([body = std::move(body)](std::stop_token) { body(); }, std::move(log_target), threads, options);
}

}  // namespace brenvo_agent::runtime
