/*
 * Tracks, under one mutex, the runs left by ended streams and the runs whose state is still
 * closing after their reply, and wakes held() whenever a run returns. A run's flags let each call
 * act only once: leave and answered do nothing once the run has returned, so the counts go down in
 * returned exactly as they went up.
 */
#include "controller/apiclient/left_lambdas.hpp"

#include <iterator>

#include "controller/apiclient/run_tunnel.hpp"
#include "log/log.hpp"
#include "runtime/guard.hpp"

namespace brenvo_agent::controller::apiclient {

size_t LeftLambdas::count() const {
  std::lock_guard lock(mutex_);
  return left_;
}

RunsHeld LeftLambdas::held(size_t limit) const {
  std::unique_lock lock(mutex_);
  for (;;) {
    // The closes answered before `passed` have gone on past the bound.
    const auto passed = RunClock::now() - kCloseBound;
    const auto within = closing_.upper_bound(passed);
    const RunsHeld held{left_, static_cast<size_t>(std::distance(closing_.begin(), within))};
    // Returns at once when the count is already at the limit, or when even all closes still within
    // their bound could not reach it. Otherwise it waits until the earliest such close passes its
    // bound, or until a run returns. For example, with limit 4, left 2 and 3 closing, one of them
    // past its bound: held is 3, but 2 + 3 = 5 could reach the limit, so it waits.
    if (held.total() >= limit || left_ + closing_.size() < limit) return held;
    changed_.wait_until(lock, *within + kCloseBound);
  }
}

void LeftLambdas::leave(LambdaRun& run) {
  size_t now = 0;
  {
    std::lock_guard lock(mutex_);
    if (run.returned || run.left) return;
    run.left = true;
    now = ++left_;
  }
  run.stop->request(kStreamEndedReason);
  log::warn(kTunnelLogTarget, "Left a lambda running after the tunnel stream ended; {} left running", now);
}

void LeftLambdas::answered(LambdaRun& run) {
  std::lock_guard lock(mutex_);
  if (run.returned || run.left || run.answered_at) return;
  const auto at = RunClock::now();
  closing_.insert(at);
  run.answered_at = at;
}

void LeftLambdas::returned(LambdaRun& run, const std::string& failure) noexcept {
  size_t now = 0;
  {
    std::lock_guard lock(mutex_);
    run.returned = true;
    if (run.answered_at) closing_.erase(closing_.find(*run.answered_at));
    changed_.notify_all();
    if (!run.left) return;
    now = --left_;
  }
  (void)runtime::catch_all([&] {
    if (failure.empty()) {
      log::info(kTunnelLogTarget, "A lambda left running after its tunnel stream ended has returned; {} left running",
                now);
      return;
    }
    log::info(kTunnelLogTarget,
              "A lambda left running after its tunnel stream ended has returned; {} left running ({})", now, failure);
  });
}

}  // namespace brenvo_agent::controller::apiclient
