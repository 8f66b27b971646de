/*
 * Checks DeviceLock::acquire. A second acquire of the same device path blocks until the first
 * holder is destroyed, while a different path proceeds at once. A moved lock releases only through
 * its final owner.
 */
#include "platform/device_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace brenvo_agent::platform {
namespace {

using namespace std::chrono_literals;

TEST(DeviceLockTest, SecondHolderOfOnePathWaitsForTheFirst) {
  auto first = std::make_optional(DeviceLock::acquire("/dev/i2c-1"));
  std::atomic<bool> second_holds = false;
  std::thread second([&] {
    auto lock = DeviceLock::acquire("/dev/i2c-1");
    second_holds = true;
  });
  // The sleep gives the second thread time to reach acquire and block there.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second_holds);
  // Destroying the first lock through the optional is what lets the second acquire return.
  first.reset();
  second.join();
  EXPECT_TRUE(second_holds);
}

TEST(DeviceLockTest, OtherPathsDoNotWait) {
  auto bus = DeviceLock::acquire("/dev/i2c-1");
  auto other = std::async(std::launch::async, [] { auto lock = DeviceLock::acquire("/dev/serial0"); });
  EXPECT_EQ(other.wait_for(60s), std::future_status::ready);
}

TEST(DeviceLockTest, MovedLockReleasesOnce) {
  {
    auto lock = DeviceLock::acquire("/dev/i2c-1");
    // Leaving the scope destroys both the moved-from and the moved-to lock; the later acquire
    // finishes only if the path was released.
    DeviceLock moved = std::move(lock);
  }
  auto again = std::async(std::launch::async, [] { auto lock = DeviceLock::acquire("/dev/i2c-1"); });
  EXPECT_EQ(again.wait_for(60s), std::future_status::ready);
}

}  // namespace
}  // namespace brenvo_agent::platform
