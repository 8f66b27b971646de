#pragma once
// Runs jobs on a worker thread, one after the other, for callers that wait for
// each at most a deadline (through the job's completion). A job that stays past
// its caller's deadline may never end (statvfs of a hung mount, a device that
// does not answer): the caller then either takes back a job the worker has not
// begun, or replaces the worker, which is left to its job and ends after it,
// while later jobs go to a fresh one. The worker lives from the first job on and
// waits for the next, so a job costs two hand-overs between threads rather than a
// new thread.
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

#include "runtime/completion.hpp"
#include "runtime/threads.hpp"
#include "util/io_error.hpp"

namespace brenvo_agent::runtime {

class BoundedWorker {
  struct Queued {
    std::function<void()> run;  // queued until the worker takes it
  };

 public:
  // What a job without a result gives.
  using Done = std::monostate;
  template <typename R>
  using ResultOf = std::conditional_t<std::is_void_v<R>, Done, R>;

  template <typename T>
  struct Job {
    Completion<T> result;  // settles without a value when the job threw or was taken back
    std::shared_ptr<Queued> queued;
  };

  // Worker threads are started through `threads` with `options`; an exception a
  // job throws is logged at error under `log_target` and settles its completion
  // without a value.
  BoundedWorker(std::string log_target, ThreadFactory& threads, ThreadOptions options = {});
  BoundedWorker(BoundedWorker&&) noexcept = default;
  BoundedWorker& operator=(BoundedWorker&&) = delete;
  // Lets an idle worker end; a busy one ends after its job.
  ~BoundedWorker();

  // Queues `fn` for the worker, starting one when there is none. Fails when no
  // thread could be started (nothing is queued then).
  template <typename F>
  std::expected<Job<ResultOf<std::invoke_result_t<F&>>>, util::IoError> post(F fn) const {
    using R = std::invoke_result_t<F&>;
    Job<ResultOf<R>> job;
    job.queued = std::make_shared<Queued>();
    job.queued->run = [fn = std::move(fn), sender = job.result.sender()]() mutable {
      if constexpr (std::is_void_v<R>) {
        fn();
        sender.send(Done{});
      } else {
        sender.send(fn());
      }
    };
    if (auto queued = enqueue(job.queued); !queued) return std::unexpected(queued.error());
    return job;
  }

  // Takes back a job the worker has not begun; false when it has (or has run it).
  // The job's completion then settles without a value.
  bool withdraw(const std::shared_ptr<Queued>& job) const;
  // Leaves the worker to the job it is running: it ends after that job, and the
  // jobs still queued and any later ones go to a fresh worker.
  void replace() const;

 private:
  struct Shared;
  std::expected<void, util::IoError> enqueue(std::shared_ptr<Queued> job) const;
  static void serve(const std::shared_ptr<Shared>& shared, std::uint64_t generation);

  std::shared_ptr<Shared> shared_;
};

}  // namespace brenvo_agent::runtime
