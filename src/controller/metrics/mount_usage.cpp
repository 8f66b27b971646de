#include "controller/metrics/mount_usage.hpp"

#include <mutex>
#include <set>
#include <stop_token>

#include "controller/metrics/metrics_controller.hpp"
#include "log/log.hpp"

namespace brenvo_agent::controller::metrics {

// The mount points whose call is stuck, shared with the threads that make them.
struct MountUsage::Stuck {
  std::mutex mutex;
  std::set<std::string> points;
};

// One thread's calls, shared by that thread and the collection waiting for it.
// The call in progress is always the one after the last answer.
struct MountUsage::Run {
  std::mutex mutex;
  std::vector<std::string> points;
  std::vector<Usage> answers;
  runtime::Clock::time_point asked_at;  // when the call in progress began
  bool abandoned = false;               // the collection stopped waiting for the call in progress
  std::stop_source finished;
};

void MountUsage::make_calls(const std::shared_ptr<Run>& run, const platform::KernelStats& kernel,
                            runtime::Clock& clock, const std::shared_ptr<Stuck>& stuck) {
  for (size_t i = 0; i < run->points.size(); ++i) {
    auto usage = kernel.filesystem_usage(run->points[i]);
    std::lock_guard lock(run->mutex);
    if (run->abandoned) {
      // The call came back after all: the mount may be asked again.
      std::lock_guard stuck_lock(stuck->mutex);
      stuck->points.erase(run->points[i]);
      return;
    }
    run->answers.push_back(std::move(usage));
    run->asked_at = clock.now();
  }
  run->finished.request_stop();
}

MountUsage::MountUsage(platform::KernelStats kernel, runtime::Clock& clock, runtime::ThreadFactory& threads,
                       std::chrono::milliseconds bound)
    : kernel_(std::move(kernel)),
      clock_(&clock),
      threads_(&threads),
      bound_(bound),
      stuck_(std::make_shared<Stuck>()) {}

std::vector<MountUsage::Usage> MountUsage::ask(std::span<const std::string> mount_points) const {
  std::vector<Usage> out(mount_points.size());
  std::vector<size_t> to_ask;
  {
    std::lock_guard lock(stuck_->mutex);
    for (size_t i = 0; i < mount_points.size(); ++i) {
      if (!stuck_->points.contains(mount_points[i])) to_ask.push_back(i);
    }
  }
  for (size_t from = 0; from < to_ask.size();) {
    std::vector<std::string> points;
    for (size_t k = from; k < to_ask.size(); ++k) points.push_back(mount_points[to_ask[k]]);
    auto answered = run(std::move(points));
    if (!answered) break;
    for (size_t k = 0; k < answered->answers.size(); ++k) out[to_ask[from + k]] = std::move(answered->answers[k]);
    if (!answered->stuck_at) break;
    from += *answered->stuck_at + 1;
  }
  return out;
}

std::optional<MountUsage::Answered> MountUsage::run(std::vector<std::string> points) const {
  auto shared = std::make_shared<Run>();
  shared->points = std::move(points);
  shared->asked_at = clock_->now();
  auto thread = threads_->start([shared, kernel = kernel_, clock = clock_, stuck = stuck_](std::stop_token) {
    make_calls(shared, kernel, *clock, stuck);
  });
  if (!thread) {
    log::error(kLogTarget, "Failed spawning a task: {}", thread.error().text());
    return std::nullopt;
  }
  thread->detach();
  std::unique_lock lock(shared->mutex);
  while (shared->answers.size() < shared->points.size()) {
    const auto deadline = shared->asked_at + bound_;
    if (clock_->now() >= deadline) {
      const size_t stuck_at = shared->answers.size();
      shared->abandoned = true;
      std::lock_guard stuck_lock(stuck_->mutex);
      stuck_->points.insert(shared->points[stuck_at]);
      return Answered{std::move(shared->answers), stuck_at};
    }
    lock.unlock();
    clock_->sleep_until(deadline, shared->finished.get_token());
    lock.lock();
  }
  return Answered{std::move(shared->answers), std::nullopt};
}

}  // namespace brenvo_agent::controller::metrics
