#include "controller/metrics/mount_usage.hpp"

#include <fmt/format.h>

#include "controller/metrics/metrics_controller.hpp"
#include "log/log.hpp"
#include "runtime/task.hpp"

namespace brenvo_agent::controller::metrics {

// What a collection's job has done; shared with the job, which outlives the
// collection when a mount hangs.
struct MountUsage::Progress {
  explicit Progress(std::vector<std::string> points) : points(std::move(points)), answers(this->points.size()) {}

  const std::vector<std::string> points;
  std::mutex mutex;
  std::vector<Usage> answers;
  size_t started = 0;      // calls begun, in order
  size_t returned = 0;     // calls returned
  bool abandoned = false;  // the collection went on without the rest: ask no more

  // Asks each mount in turn until all are answered or the collection goes.
  void run(const platform::KernelStats& kernel) {
    for (size_t i = 0; i < points.size(); ++i) {
      {
        std::lock_guard lock(mutex);
        if (abandoned) return;
        started = i + 1;
      }
      Usage usage = kernel.filesystem_usage(points[i]);
      std::lock_guard lock(mutex);
      answers[i] = std::move(usage);
      returned = i + 1;
    }
  }
};

MountUsage::MountUsage(platform::KernelStats kernel, runtime::Clock& clock, runtime::ThreadFactory& threads,
                       std::chrono::milliseconds bound)
    : kernel_(std::move(kernel)), clock_(&clock), bound_(bound), worker_(std::string(kLogTarget), threads) {}

// Called with `asking` held.
bool MountUsage::still_stuck(const std::string& mount_point) {
  const auto found = state_->stuck.find(mount_point);
  if (found == state_->stuck.end()) return false;
  {
    const auto& [progress, index] = found->second;
    std::lock_guard lock(progress->mutex);
    if (progress->returned <= index) return true;
  }
  state_->stuck.erase(found);  // the call came back after all: ask the mount again
  return false;
}

std::vector<MountUsage::Usage> MountUsage::ask(std::span<const std::string> mount_points) {
  std::lock_guard asking(state_->asking);
  std::vector<Usage> out(mount_points.size());
  std::vector<size_t> positions;  // in `mount_points`, of the mounts asked
  std::vector<std::string> points;
  for (size_t i = 0; i < mount_points.size(); ++i) {
    if (still_stuck(mount_points[i])) continue;
    positions.push_back(i);
    points.push_back(mount_points[i]);
  }
  if (points.empty()) return out;

  auto progress = std::make_shared<Progress>(std::move(points));
  auto job = worker_.post([progress, kernel = kernel_] { progress->run(kernel); });
  if (!job) {
    runtime::log_spawn_failure(std::string(kLogTarget), job.error());
    return out;
  }
  const bool finished = job->result.wait_until(*clock_, clock_->now() + bound_) || job->result.settled();
  const bool never_begun = !finished && worker_.withdraw(job->queued);
  std::lock_guard lock(progress->mutex);
  progress->abandoned = true;
  for (size_t k = 0; k < progress->returned; ++k) out[positions[k]] = std::move(progress->answers[k]);
  if (finished || progress->returned == progress->points.size()) return out;
  if (!never_begun && progress->started > progress->returned) {
    state_->stuck.insert_or_assign(progress->points[progress->returned], Stuck{progress, progress->returned});
    worker_.replace();
  }
  log::warn(kLogTarget, "Skipped the usage of {} mounts that did not answer within {}ms: {}",
            progress->points.size() - progress->returned, bound_.count(),
            fmt::join(progress->points.begin() + static_cast<std::ptrdiff_t>(progress->returned),
                      progress->points.end(), ", "));
  return out;
}

}  // namespace brenvo_agent::controller::metrics
