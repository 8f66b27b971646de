#pragma once
// Tasks are plain OS threads: controller loops block in gRPC calls, child
// processes, Lua and device I/O, which would starve a fixed worker pool.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "runtime/threads.hpp"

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
// error with target `log_target` and ends only that task. When no thread can be
// made the failure is logged and the handle reports the task as finished.
TaskHandle spawn(std::function<void()> body, std::string log_target = "brenvo_agent::runtime",
                 ThreadFactory& threads = system_threads());

}  // namespace brenvo_agent::runtime
