#include "runtime/task.hpp"

#include <system_error>
#include <thread>

#include "log/log.hpp"

namespace brenvo_agent::runtime {

namespace {

void start_thread(std::function<void()> body, std::shared_ptr<std::atomic<bool>> finished, std::string log_target) {
  std::thread([body = std::move(body), finished, target = std::move(log_target)] {
    try {
      body();
    } catch (const std::exception& e) {
      log::error(target, "Task ended by an unexpected error: {}", e.what());
    } catch (...) {
      log::error(target, "Task ended by an unexpected error");
    }
    finished->store(true);
  }).detach();
}

}  // namespace

TaskHandle spawn(std::function<void()> body, std::string log_target) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    start_thread(std::move(body), finished, std::move(log_target));
  } catch (const std::system_error& e) {
    // No thread could be made (resources exhausted): the task counts as ended, so
    // a supervisor tries again at its next tick.
    log::error("brenvo_agent::runtime", "Failed spawning a task: {}", e.what());
    finished->store(true);
  }
  return TaskHandle(finished);
}

}  // namespace brenvo_agent::runtime
