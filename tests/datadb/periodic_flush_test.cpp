/*
 * Checks PeriodicFlush, which runs a flush function on its own thread once per period, sleeping on
 * a clock between runs. The clock is a ManualClock, so time moves only when the test advances it
 * and waits for the thread to sleep again. ScriptedFlush supplies the outcomes of successive
 * flushes and counts the calls. The tests cover a flush in each period, a stop that ends the
 * sleep, logging of a run of failures, and a start that fails when no thread can be made.
 */
#include "datadb/periodic_flush.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <thread>

#include "support/failing_threads.hpp"
#include "support/log_capture.hpp"
#include "support/loop_bound.hpp"
#include "support/manual_clock.hpp"

namespace {

using namespace brenvo_agent;
using datadb::DataDbError;
using datadb::PeriodicFlush;
using namespace std::chrono_literals;

constexpr auto kPeriod = 1000ms;

// A flush whose outcomes the test scripts (success once the script is used up),
// counting its calls.
class ScriptedFlush {
 public:
  // With no script, every flush succeeds.
  explicit ScriptedFlush(std::deque<std::expected<void, DataDbError>> outcomes = {})
      : outcomes_(std::move(outcomes)) {}

  PeriodicFlush::Flush function() {
    // The lambda keeps a pointer to this object, so each test declares the ScriptedFlush before
    // the flusher; the flusher is then destroyed first.
    return [this]() -> std::expected<void, DataDbError> {
      std::lock_guard lock(mutex_);
      ++calls_;
      if (outcomes_.empty()) return {};
      auto outcome = outcomes_.front();
      outcomes_.pop_front();
      return outcome;
    };
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // Guards the script and the count, which the flusher's thread changes while the test thread
  // reads calls().
  std::mutex mutex_;
  std::deque<std::expected<void, DataDbError>> outcomes_;
  int calls_ = 0;
};

class PeriodicFlushTest : public ::testing::Test {
 protected:
  // On failure this records a failed expectation and returns nullptr, which each caller then
  // asserts against.
  std::unique_ptr<PeriodicFlush> start(ScriptedFlush& flush) {
    auto started = PeriodicFlush::start(kPeriod, flush.function(), clock_, runtime::system_threads());
    EXPECT_TRUE(started);
    return started ? std::move(*started) : nullptr;
  }

  // Advances one period and waits until the flush ran and its thread sleeps again.
  void one_period(ScriptedFlush& flush) {
    // Makes sure the flusher is already asleep on the clock before time moves, so the advance is
    // the thing that wakes it.
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    const int before = flush.calls();
    clock_.advance(kPeriod);
    // Polls every 100 µs, giving up after 600000 tries, which is about 60 s.
    for (test_support::LoopBound bound(600000); flush.calls() == before;) {
      ASSERT_TRUE(bound.next()) << "no flush after a period";
      std::this_thread::sleep_for(100us);
    }
    // Once the thread sleeps again, that flush, and any logging after it, is finished before the
    // next period starts.
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
  }

  test_support::ManualClock clock_;
};

TEST_F(PeriodicFlushTest, EachPeriodFlushesOnce) {
  ScriptedFlush flush;
  auto flusher = start(flush);
  ASSERT_TRUE(flusher);
  for (int period = 1; period <= 3; ++period) {
    one_period(flush);
    EXPECT_EQ(flush.calls(), period);
  }
}

TEST_F(PeriodicFlushTest, StopEndsASleepingThreadAtOnce) {
  ScriptedFlush flush;
  auto flusher = start(flush);
  ASSERT_TRUE(flusher);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  flusher->stop();  // the clock never moves: only the stop can end the sleep
  // A second stop on a stopped flusher must return without hanging.
  flusher->stop();
  EXPECT_EQ(flush.calls(), 0);
}

// A failing disk is reported when it starts failing and again only after a
// flush has worked in between; every period still retries.
TEST_F(PeriodicFlushTest, FailuresAreLoggedOncePerRun) {
  const auto eio = DataDbError::io_error(util::IoError::from_errno(EIO));
  const auto enospc = DataDbError::io_error(util::IoError::from_errno(ENOSPC));
  // Trace: period 1 fails with EIO and is logged; periods 2 and 3 fail the same way and are not
  // logged; 4 succeeds; 5 fails with ENOSPC and is logged; 6 succeeds.
  ScriptedFlush flush({std::unexpected(eio), std::unexpected(eio), std::unexpected(eio), {},
                       std::unexpected(enospc), {}});
  // Captures every level, so records below Error are still checked for their target.
  test_support::LogCapture capture(log::Level::Trace);
  auto flusher = start(flush);
  ASSERT_TRUE(flusher);
  for (int period = 0; period < 6; ++period) one_period(flush);
  flusher->stop();

  // Six calls in six periods: a failure never skips the next flush.
  EXPECT_EQ(flush.calls(), 6);
  std::vector<std::string> errors;
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.target, "brenvo_agent::datadb");
    if (record.level == log::Level::Error) errors.push_back(record.message);
  }
  EXPECT_THAT(errors, ::testing::ElementsAre(
                          "Failed flushing data db to disk: I/O Error: Input/output error (os error 5)",
                          "Failed flushing data db to disk: I/O Error: No space left on device (os error 28)"));
}

TEST_F(PeriodicFlushTest, StartFailsWhenNoThreadCanBeStarted) {
  ScriptedFlush flush;
  // No thread can be created, and start reports the thread source's EAGAIN error instead of a
  // flusher.
  test_support::FailingThreads no_threads;
  auto started = PeriodicFlush::start(kPeriod, flush.function(), clock_, no_threads);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), util::IoError::from_errno(EAGAIN));
}

}  // namespace
