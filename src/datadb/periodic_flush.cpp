/*
 * Runs the flush callback on a thread from the given factory. start builds the object before
 * starting the thread; run sleeps one period on the clock, then flushes, until a stop is
 * requested; report logs only the first failure of each run of failures.
 */
#include "datadb/periodic_flush.hpp"

#include "log/log.hpp"

namespace brenvo_agent::datadb {
namespace {

constexpr std::string_view kLogTarget = "brenvo_agent::datadb";

}  // namespace

std::expected<std::unique_ptr<PeriodicFlush>, util::IoError> PeriodicFlush::start(std::chrono::milliseconds period,
                                                                                    Flush flush,
                                                                                    runtime::Clock& clock,
                                                                                    runtime::ThreadFactory& threads) {
  // Heap-allocated, so the pointer the thread captures stays valid however the unique_ptr is
  // moved.
  std::unique_ptr<PeriodicFlush> flusher(new PeriodicFlush(period, std::move(flush), clock));
  auto thread = threads.start([raw = flusher.get()](std::stop_token stop) { raw->run(stop); });
  if (!thread) return std::unexpected(thread.error());
  flusher->thread_ = std::move(*thread);
  return flusher;
}

void PeriodicFlush::stop() {
  thread_.request_stop();
  thread_.join();
}

void PeriodicFlush::run(std::stop_token stop) {
  while (true) {
    clock_.sleep_until(clock_.now() + period_, stop);
    // Checked after the sleep, so a stop requested during the wait brings no further flush.
    if (stop.stop_requested()) return;
    report(flush_());
  }
}

void PeriodicFlush::report(const std::expected<void, DataDbError>& outcome) {
  if (!outcome && !failing_) {
    log::error(kLogTarget, "Failed flushing data db to disk: {}", outcome.error().to_string());
  }
  failing_ = !outcome;
}

}  // namespace brenvo_agent::datadb
