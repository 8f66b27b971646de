#include "runtime/task.hpp"

#include <thread>

#include "log/log.hpp"

namespace brenvo_agent::runtime {

TaskHandle spawn(std::function<void()> body, std::string log_target) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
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
  return TaskHandle(finished);
}

}  // namespace brenvo_agent::runtime
