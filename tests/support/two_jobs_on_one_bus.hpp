#pragma once
// Two jobs on one fake I2C bus, each with a descriptor of its own (the first to open
// gets 100, the second 101). The first job is held at its first read until the
// second reaches the bus or has had ample time to, then both run to their end. With
// a bus lock the second's transfers all come after the first's last; without one,
// the trace shows them in between.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_i2c_bus.hpp"
#include "support/lua_thread.hpp"

namespace brenvo_agent::test_support {

class TwoJobsOnOneBus {
 public:
  using Trace = std::vector<std::pair<int, std::string>>;
  static constexpr int kFirst = 100;
  static constexpr int kSecond = 101;

  explicit TwoJobsOnOneBus(FakeI2cBus& bus) {
    bus.on_request = [this](int fd, const std::string& entry) { record(fd, entry); };
  }

  // Starts `first`, then `second` once the first is held, and joins both.
  void run(const std::function<void()>& first, const std::function<void()>& second) {
    LuaThread first_thread(first);
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return first_held_; });
    }
    LuaThread second_thread(second);
    {
      std::unique_lock lock(mutex_);
      // Only a bus without a lock lets the second through here; the wait merely
      // gives it the chance to show that.
      changed_.wait_for(lock, std::chrono::milliseconds(200), [this] { return second_on_bus_; });
      released_ = true;
      changed_.notify_all();
    }
    first_thread.join();
    second_thread.join();
  }

  // Every request on the bus with its descriptor, in order.
  Trace trace() const {
    std::lock_guard lock(mutex_);
    return trace_;
  }

 private:
  static bool transfers(const std::string& entry) {
    return entry.starts_with("write") || entry.starts_with("block-write") || entry == "receive";
  }

  void record(int fd, const std::string& entry) {
    std::unique_lock lock(mutex_);
    trace_.emplace_back(fd, entry);
    if (fd == kFirst && entry == "receive" && !first_held_) {
      first_held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    }
    if (fd == kSecond && transfers(entry)) {
      second_on_bus_ = true;
      changed_.notify_all();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Trace trace_;
  bool first_held_ = false;
  bool released_ = false;
  bool second_on_bus_ = false;
};

}  // namespace brenvo_agent::test_support
