#include "controller/metrics/mount_usage.hpp"

#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>

#include "controller/metrics/metrics_controller.hpp"
#include "log/log.hpp"

namespace brenvo_agent::controller::metrics {

// What the collections and the workers share; `mutex` guards it and every run.
struct MountUsage::Shared {
  std::mutex asking;  // one collection at a time
  std::mutex mutex;
  std::condition_variable_any handed_over;
  std::shared_ptr<Run> pending;  // handed over, not yet taken by the worker
  bool worker = false;           // a worker that is not stuck is waiting or working
  bool closing = false;
  std::set<std::string> stuck;   // mount points whose call has not returned
};

// One collection's calls. The call in progress is always the one after the last answer.
struct MountUsage::Run {
  std::vector<std::string> points;
  std::vector<Usage> answers;
  runtime::Clock::time_point asked_at;  // when the call in progress began
  bool abandoned = false;               // the collection stopped waiting for the call in progress
  std::stop_source finished;
};

void MountUsage::serve(const std::shared_ptr<Shared>& shared, const platform::KernelStats& kernel,
                       runtime::Clock& clock) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    shared->handed_over.wait(lock, [&] { return shared->pending || shared->closing; });
    if (!shared->pending) return;
    const auto run = std::move(shared->pending);
    for (size_t i = 0; i < run->points.size(); ++i) {
      lock.unlock();
      auto usage = kernel.filesystem_usage(run->points[i]);
      lock.lock();
      if (run->abandoned) {
        // The call came back after all: the mount may be asked again, by the
        // worker that took this one's place.
        shared->stuck.erase(run->points[i]);
        return;
      }
      run->answers.push_back(std::move(usage));
      run->asked_at = clock.now();
    }
    run->finished.request_stop();
  }
}

MountUsage::MountUsage(platform::KernelStats kernel, runtime::Clock& clock, runtime::ThreadFactory& threads,
                       std::chrono::milliseconds bound)
    : kernel_(std::move(kernel)),
      clock_(&clock),
      threads_(&threads),
      bound_(bound),
      shared_(std::make_shared<Shared>()) {}

MountUsage::~MountUsage() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->closing = true;
  shared_->handed_over.notify_all();
}

std::vector<MountUsage::Usage> MountUsage::ask(std::span<const std::string> mount_points) const {
  std::lock_guard asking(shared_->asking);
  std::vector<Usage> out(mount_points.size());
  std::vector<size_t> to_ask;
  {
    std::lock_guard lock(shared_->mutex);
    for (size_t i = 0; i < mount_points.size(); ++i) {
      if (!shared_->stuck.contains(mount_points[i])) to_ask.push_back(i);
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

// Starts a worker when none is there to take a run; called with the shared mutex held.
bool MountUsage::ensure_worker_locked() const {
  if (shared_->worker) return true;
  auto thread = threads_->start([shared = shared_, kernel = kernel_, clock = clock_](std::stop_token) {
    serve(shared, kernel, *clock);
  });
  if (!thread) {
    log::error(kLogTarget, "Failed spawning a task: {}", thread.error().text());
    return false;
  }
  thread->detach();
  shared_->worker = true;
  return true;
}

std::optional<MountUsage::Answered> MountUsage::run(std::vector<std::string> points) const {
  auto run = std::make_shared<Run>();
  run->points = std::move(points);
  std::unique_lock lock(shared_->mutex);
  if (!ensure_worker_locked()) return std::nullopt;
  run->asked_at = clock_->now();
  shared_->pending = run;
  shared_->handed_over.notify_all();
  while (run->answers.size() < run->points.size()) {
    const auto deadline = run->asked_at + bound_;
    if (clock_->now() >= deadline) {
      if (shared_->pending == run) {
        // Not even taken up in time: nothing was asked.
        shared_->pending.reset();
        return Answered{};
      }
      const size_t stuck_at = run->answers.size();
      run->abandoned = true;
      shared_->worker = false;
      shared_->stuck.insert(run->points[stuck_at]);
      return Answered{std::move(run->answers), stuck_at};
    }
    lock.unlock();
    clock_->sleep_until(deadline, run->finished.get_token());
    lock.lock();
  }
  return Answered{std::move(run->answers), std::nullopt};
}

}  // namespace brenvo_agent::controller::metrics
