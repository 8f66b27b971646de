#pragma once
// Tasks are plain OS threads: controller loops block in gRPC calls, child
// processes, Lua and device I/O, which would starve a fixed worker pool.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace brenvo_agent::runtime {

class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<std::atomic<bool>> finished) : finished_(std::move(finished)) {}
  // True once the task body has returned or thrown (a default handle counts as finished).
  bool is_finished() const { return !finished_ || finished_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> finished_;
};

// Runs `body` on a new detached thread. An exception escaping `body` is logged at
// error with target `log_target` and ends only that task.
TaskHandle spawn(std::function<void()> body, std::string log_target = "brenvo_agent::runtime");

}  // namespace brenvo_agent::runtime
