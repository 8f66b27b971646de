#include "controller/apiclient/left_lambdas.hpp"

#include "controller/apiclient/run_tunnel.hpp"
#include "log/log.hpp"

namespace brenvo_agent::controller::apiclient {

size_t LeftLambdas::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void LeftLambdas::leave(LambdaRun& run) {
  size_t now = 0;
  {
    std::lock_guard lock(mutex_);
    if (run.returned || run.left) return;
    run.left = true;
    now = ++count_;
  }
  log::warn(kTunnelLogTarget, "Left a lambda running after the tunnel stream ended; {} left running", now);
  run.stop->request(kStreamEndedReason);
}

void LeftLambdas::answered(LambdaRun& run) {
  std::lock_guard lock(mutex_);
  if (run.returned || run.left || run.closing) return;
  run.closing = true;
  ++count_;
}

void LeftLambdas::returned(LambdaRun& run, const std::string& failure) {
  size_t now = 0;
  {
    std::lock_guard lock(mutex_);
    run.returned = true;
    if (run.closing) --count_;
    if (!run.left) return;
    now = --count_;
  }
  if (failure.empty()) {
    log::info(kTunnelLogTarget, "A lambda left running after its tunnel stream ended has returned; {} left running",
              now);
    return;
  }
  log::info(kTunnelLogTarget, "A lambda left running after its tunnel stream ended has returned; {} left running ({})",
            now, failure);
}

}  // namespace brenvo_agent::controller::apiclient
