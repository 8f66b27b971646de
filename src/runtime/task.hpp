#pragma once
// Tasks are plain OS threads: controller loops block in gRPC calls, child
// processes, Lua and device I/O, which would starve a fixed worker pool.
#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "runtime/guard.hpp"
#include "runtime/threads.hpp"

namespace brenvo_agent::runtime {

// The line that tells no thread could be started for a task.
void log_spawn_failure(const std::string& log_target, const util::IoError& error);

// Whoever started a task holds its handle: it tells whether the task has ended,
// and asks it to stop (the task sees that through the token its body was given).
class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(std::shared_ptr<std::atomic<bool>> finished, std::stop_source stop)
      : finished_(std::move(finished)), stop_(std::move(stop)) {}
  // True once the task body has returned or thrown (a default handle counts as finished).
  bool is_finished() const { return !finished_ || finished_->load(); }
  // Asks the task to stop; it ends when its body next looks at its token.
  void request_stop() { stop_.request_stop(); }

 private:
  std::shared_ptr<std::atomic<bool>> finished_;
  std::stop_source stop_ = std::stop_source(std::nostopstate);
};

// Runs `body` on a new detached thread started with `options`, giving it the
// token of the stop source the handle owns. An exception escaping `body` is
// logged at error with target `log_target` and ends only that task. When no
// thread can be made the failure is logged and the handle reports the task as
// finished.
TaskHandle spawn(std::function<void(std::stop_token)> body, std::string log_target = "brenvo_agent::runtime",
                 ThreadFactory& threads = system_threads(), ThreadOptions options = {});
// For a body that never looks at its token.
TaskHandle spawn(std::function<void()> body, std::string log_target = "brenvo_agent::runtime",
                 ThreadFactory& threads = system_threads(), ThreadOptions options = {});

}  // namespace brenvo_agent::runtime
