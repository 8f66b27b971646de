#pragma once
// A clock for single-threaded code: every sleep is recorded and moves the time to
// its deadline at once, so a loop of 5 s waits runs in no real time.
#include <chrono>
#include <mutex>
#include <vector>

#include "runtime/clock.hpp"

namespace brenvo_agent::test_support {

class JumpClock : public runtime::Clock {
 public:
  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_until(time_point deadline) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(deadline - now_);
    if (deadline > now_) now_ = deadline;
  }
  void sleep_until(time_point deadline, std::stop_token) override { sleep_until(deadline); }
  void advance(std::chrono::milliseconds step) {
    std::lock_guard lock(mutex_);
    now_ += step;
  }
  std::vector<std::chrono::steady_clock::duration> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  time_point now_{};
  std::vector<std::chrono::steady_clock::duration> sleeps_;
};

}  // namespace brenvo_agent::test_support
