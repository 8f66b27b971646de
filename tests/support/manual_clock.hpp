#pragma once
// A clock whose time moves only when the test advances it. Sleepers block until the
// time reaches their deadline (or their stop is requested), so a background loop
// runs exactly one pass per advance, with no real waiting.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "runtime/clock.hpp"

namespace brenvo_agent::test_support {

class ManualClock : public runtime::Clock {
 public:
  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_until(time_point deadline) override { sleep_until(deadline, std::stop_token{}); }
  void sleep_until(time_point deadline, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    ++sleepers_;
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return now_ >= deadline; });
    --sleepers_;
    changed_.notify_all();
  }
  void advance(std::chrono::milliseconds step) {
    std::lock_guard lock(mutex_);
    now_ += step;
    changed_.notify_all();
  }
  // Waits (up to `timeout` of real time) until `count` threads are asleep on this
  // clock; false when they were not in time.
  bool wait_for_sleepers(int count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return sleepers_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  time_point now_{};
  int sleepers_ = 0;
};

// A clock for tasks that never end: it lives until the process exits, so a task
// still asleep on it after its test has finished never touches a dead object.
inline ManualClock& lasting_manual_clock() {
  static auto* clocks = new std::deque<ManualClock>();
  return clocks->emplace_back();
}

}  // namespace brenvo_agent::test_support
