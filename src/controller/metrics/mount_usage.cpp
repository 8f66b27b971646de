#include "controller/metrics/mount_usage.hpp"

#include "controller/metrics/metrics_controller.hpp"
#include "log/log.hpp"

namespace brenvo_agent::controller::metrics {

MountUsage::MountUsage(platform::KernelStats kernel, runtime::Clock& clock, runtime::ThreadFactory& threads,
                       std::chrono::milliseconds bound)
    : kernel_(std::move(kernel)), clock_(&clock), bound_(bound), worker_(std::string(kLogTarget), threads) {}

// Called with `asking` held.
bool MountUsage::still_stuck(const std::string& mount_point) const {
  const auto found = state_->stuck.find(mount_point);
  if (found == state_->stuck.end()) return false;
  if (!found->second.settled()) return true;
  state_->stuck.erase(found);  // the call came back after all: ask the mount again
  return false;
}

std::vector<MountUsage::Usage> MountUsage::ask(std::span<const std::string> mount_points) const {
  std::lock_guard asking(state_->asking);
  std::vector<Usage> out(mount_points.size());
  for (size_t i = 0; i < mount_points.size(); ++i) {
    const std::string& point = mount_points[i];
    if (still_stuck(point)) continue;
    auto call = worker_.post([kernel = kernel_, point] { return kernel.filesystem_usage(point); });
    if (!call) {
      log::error(kLogTarget, "Failed spawning a task: {}", call.error().text());
      return out;
    }
    if (auto answer = call->result.wait_until(*clock_, clock_->now() + bound_)) {
      out[i] = std::move(*answer);
      continue;
    }
    if (call->result.settled()) {  // it came back just now, or failed without an answer
      out[i] = call->result.take().value_or(Usage{});
      continue;
    }
    if (worker_.withdraw(call->queued)) {
      log::warn(kLogTarget, "Skipped the usage of {} mounts: the statvfs worker did not take up the call within {}ms",
                mount_points.size() - i, bound_.count());
      return out;
    }
    worker_.replace();
    state_->stuck.emplace(point, call->result);
  }
  return out;
}

}  // namespace brenvo_agent::controller::metrics
