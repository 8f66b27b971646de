/*
 * Runs queued jobs one at a time on a detached worker thread. All state sits in `Shared`, which
 * each worker holds through a shared_ptr, so it outlives the BoundedWorker. `enqueue` starts a
 * worker when none is serving and pushes the job. `serve` takes jobs under `mutex` but runs them
 * outside it. Each worker is tied to the generation current when it started: `replace` bumps that
 * number, so the old worker returns after its job and a fresh one takes over the queue.
 */
#include "runtime/bounded_worker.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "runtime/task.hpp"

namespace brenvo_agent::runtime {

struct BoundedWorker::Shared {
  std::string log_target;
  ThreadFactory* threads;
  ThreadOptions options;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<Queued>> queue;
  std::uint64_t generation = 0;  // the worker that serves the queue; older ones end
  bool serving = false;          // that worker has been started
  bool closing = false;

  // Starts the serving worker when there is none; called with `mutex` held.
  std::expected<void, util::IoError> ensure_worker_locked(const std::shared_ptr<Shared>& self) {
    if (serving) return {};
    // The lambda copies `self` and the current generation, so the worker keeps `Shared` alive and
    // can tell when it has been superseded.
    auto thread = threads->start([self, generation = generation](std::stop_token) { serve(self, generation); },
                                 options);
    // `serving` stays false on failure, so the next enqueue or replace tries again to start a
    // worker.
    if (!thread) return std::unexpected(thread.error());
    thread->detach();
    serving = true;
    return {};
  }
};

BoundedWorker::BoundedWorker(std::string log_target, ThreadFactory& threads, ThreadOptions options)
    : shared_(std::make_shared<Shared>()) {
  shared_->log_target = std::move(log_target);
  shared_->threads = &threads;
  shared_->options = options;
}

BoundedWorker::~BoundedWorker() {
  // A moved-from BoundedWorker has a null `shared_` and has nothing to close.
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->closing = true;
  shared_->wake.notify_all();
}

void BoundedWorker::serve(const std::shared_ptr<Shared>& shared, std::uint64_t generation) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    shared->wake.wait(lock, [&] {
      return shared->closing || shared->generation != generation || !shared->queue.empty();
    });
    // A superseded worker returns without touching the queue, which now belongs to the fresh
    // worker.
    if (shared->closing || shared->generation != generation) return;
    std::function<void()> run = std::move(shared->queue.front()->run);
    shared->queue.pop_front();
    // The lock is released while the job runs, so a job that hangs never blocks enqueue, withdraw
    // or replace.
    lock.unlock();
    run_guarded(run, shared->log_target);
    run = nullptr;  // settles a completion the job did not fill
    lock.lock();
  }
}

std::expected<void, util::IoError> BoundedWorker::enqueue(std::shared_ptr<Queued> job) const {
  std::lock_guard lock(shared_->mutex);
  // A start failure returns before the push, so a failed post leaves nothing queued.
  if (auto started = shared_->ensure_worker_locked(shared_); !started) return started;
  shared_->queue.push_back(std::move(job));
  shared_->wake.notify_all();
  return {};
}

bool BoundedWorker::withdraw(const std::shared_ptr<Queued>& job) const {
  std::function<void()> dropped;  // goes after the lock, settling the completion
  std::lock_guard lock(shared_->mutex);
  auto& queue = shared_->queue;
  // The match is by pointer identity; a job already popped by `serve` is not found, so withdraw
  // returns false.
  const auto found = std::find(queue.begin(), queue.end(), job);
  if (found == queue.end()) return false;
  dropped = std::move((*found)->run);
  queue.erase(found);
  return true;
}

void BoundedWorker::replace() const {
  std::lock_guard lock(shared_->mutex);
  // A busy worker sees the new generation when it relocks after its job; an idle one is woken by
  // the notify below and returns at once.
  ++shared_->generation;
  shared_->serving = false;
  shared_->wake.notify_all();
  // With an empty queue, no worker is started here; `serving` is false, so the next enqueue starts
  // one.
  if (!shared_->queue.empty()) {
    if (auto started = shared_->ensure_worker_locked(shared_); !started) {
      log_spawn_failure(shared_->log_target, started.error());
    }
  }
}

}  // namespace brenvo_agent::runtime
