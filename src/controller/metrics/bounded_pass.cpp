#include "controller/metrics/bounded_pass.hpp"

#include "controller/metrics/metrics_controller.hpp"
#include "runtime/task.hpp"

namespace brenvo_agent::controller::metrics {

bool BoundedPass::run() const {
  std::stop_token ended;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->in_progress) {
      auto finished = std::make_shared<std::stop_source>();
      auto task = runtime::spawn(
          [body = body_, state = state_, finished] {
            // Also when the body throws: the next caller then starts a pass afresh.
            struct Ended {
              State& state;
              std::stop_source& finished;
              ~Ended() {
                std::lock_guard lock(state.mutex);
                state.in_progress.reset();
                finished.request_stop();
              }
            } ended{*state, *finished};
            body();
          },
          kLogTarget, *threads_);
      // The pass cannot end while this lock is held, so a finished task here is one
      // that could not be started.
      if (task.is_finished()) return false;
      state_->in_progress = std::move(finished);
    }
    ended = state_->in_progress->get_token();
  }
  clock_->sleep_until(clock_->now() + bound_, ended);
  return ended.stop_requested();
}

}  // namespace brenvo_agent::controller::metrics
