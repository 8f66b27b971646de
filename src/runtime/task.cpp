#include "runtime/task.hpp"

#include "log/log.hpp"

namespace brenvo_agent::runtime {

namespace {

void run_body(const std::function<void()>& body, const std::string& target) {
  try {
    body();
  } catch (const std::exception& e) {
    log::error(target, "Task ended by an unexpected error: {}", e.what());
  } catch (...) {
    log::error(target, "Task ended by an unexpected error");
  }
}

}  // namespace

TaskHandle spawn(std::function<void()> body, std::string log_target, ThreadFactory& threads) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto thread = threads.start([body = std::move(body), finished, target = log_target](std::stop_token) {
    run_body(body, target);
    finished->store(true);
  });
  if (!thread) {
    // No thread could be made: the task counts as ended, so a supervisor tries
    // again at its next tick.
    log::error("brenvo_agent::runtime", "Failed spawning a task: {}", thread.error().text());
    finished->store(true);
    return TaskHandle(finished);
  }
  thread->detach();
  return TaskHandle(finished);
}

}  // namespace brenvo_agent::runtime
