#pragma once
// A background thread that calls `flush` once per period until stopped.
//
// A failed flush is logged at error, once per run of failures: a disk that keeps
// failing is reported when it starts failing (and again after it has worked in
// between), not every period. Failed flushes are retried by the next period.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>

#include "datadb/error.hpp"
#include "runtime/clock.hpp"
#include "runtime/threads.hpp"
#include "util/io_error.hpp"

namespace brenvo_agent::datadb {

class PeriodicFlush {
 public:
  using Flush = std::function<std::expected<void, DataDbError>()>;

  // Starts the thread through `threads`; it sleeps on `clock`. Fails when the
  // thread cannot be started.
  static std::expected<std::unique_ptr<PeriodicFlush>, util::IoError> start(std::chrono::milliseconds period,
                                                                             Flush flush, runtime::Clock& clock,
                                                                             runtime::ThreadFactory& threads);

  ~PeriodicFlush() { stop(); }
  PeriodicFlush(const PeriodicFlush&) = delete;
  PeriodicFlush& operator=(const PeriodicFlush&) = delete;

  // Ends the thread and waits for it; a flush under way completes first.
  // Safe to call more than once, but only from one thread at a time.
  void stop();

 private:
  PeriodicFlush(std::chrono::milliseconds period, Flush flush, runtime::Clock& clock)
      : period_(period), flush_(std::move(flush)), clock_(clock) {}
  void run(std::stop_token stop);
  void report(const std::expected<void, DataDbError>& outcome);

  std::chrono::milliseconds period_;
  Flush flush_;
  runtime::Clock& clock_;
  bool failing_ = false;  // the last flush failed; touched by the thread only
  runtime::Thread thread_;
};

}  // namespace brenvo_agent::datadb
