/*
 * Drives scan_i2c_bus against a FakeI2cBus whose per-address errno table decides which of the
 * addresses 0 to 127 answer a probe. The cases check that answering addresses come back sorted,
 * that the bus node is opened and closed once per address, that an open or slave-select failure
 * ends the whole scan with an error string, and that probes wait on platform::DeviceLock while
 * another holder has the bus.
 */
#include "redfish/i2c_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "platform/device_lock.hpp"

#include "support/fake_i2c_bus.hpp"

namespace brenvo_agent::redfish {
namespace {

using test_support::FakeI2cBus;

// Every address but `answering` fails its Receive Byte (one transaction per address).
std::shared_ptr<FakeI2cBus> bus_with(std::vector<int> answering, const std::string& path = "/dev/i2c-1") {
  // Every address not in `answering` gets ENXIO for its one transaction, so only the listed
  // addresses succeed.
  auto bus = std::make_shared<FakeI2cBus>(path);
  for (int address = 0; address < 128; ++address) {
    if (std::find(answering.begin(), answering.end(), address) == answering.end()) {
      bus->transaction_errno[address] = ENXIO;
    }
  }
  return bus;
}

TEST(I2cScan, ListsTheAnsweringAddressesInOrder) {
  struct Case {
    std::vector<int> answering;
    std::vector<std::uint8_t> listed;
  };
  // The first case gives 0x68 before 0x1A but expects 0x1A first, so the result is ordered by
  // address, not by the order given. An empty list is a success with no addresses, and 0x00 and
  // 0x7F probe both ends of the range.
  for (const auto& [answering, listed] : {Case{{0x68, 0x1A}, {0x1A, 0x68}}, Case{{}, {}},
                                          Case{{0x00, 0x7F}, {0x00, 0x7F}}}) {
    auto bus = bus_with(answering);
    auto found = scan_i2c_bus(bus, "/dev", 1);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(*found, listed);
    // An open_count of zero means every open was matched by a close. The 128 opens and 128 closes
    // show the node is opened once per address, not once per scan.
    EXPECT_EQ(bus->open_count(), 0u);
    EXPECT_EQ(std::count(bus->log.begin(), bus->log.end(), "open /dev/i2c-1"), 128);
    EXPECT_EQ(std::count(bus->log.begin(), bus->log.end(), "close"), 128);
  }
}

TEST(I2cScan, OpenAndSelectFailuresFailTheWholeScan) {
  auto missing = bus_with({0x1A});
  // Bus 44 makes the scan open a node this fake was not built for, so the open fails and the OS
  // error text and number reach the caller unchanged.
  auto no_node = scan_i2c_bus(missing, "/dev", 44);
  ASSERT_FALSE(no_node.has_value());
  EXPECT_EQ(no_node.error(), "No such file or directory (os error 2)");

  auto claimed = bus_with({0x1A});
  // Failing the slave-address step checks that a failure after a successful open still ends the
  // scan and still leaves the node closed.
  claimed->slave_errno = EBUSY;
  auto busy = scan_i2c_bus(claimed, "/dev", 1);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), "EBUSY: Device or resource busy");
  EXPECT_EQ(claimed->open_count(), 0u);
}

// Another job holds the bus, inside an exchange: the scan's probes wait for it
// rather than take the reply it is waiting for. The hold ends once a probe reaches
// the bus or after ample time for one to.
TEST(I2cScan, ProbesWaitWhileAnotherJobHoldsTheBus) {
  auto bus = bus_with({0x41});
  std::mutex mutex;
  std::condition_variable changed;
  bool probed = false, probed_while_held = false, held = true;
  // Only receive requests count as probes. `probed_while_held` latches if any probe arrives before
  // the test clears `held`.
  bus->on_request = [&](int, const std::string& entry) {
    std::lock_guard lock(mutex);
    if (entry != "receive") return;
    probed = true;
    probed_while_held |= held;
    changed.notify_all();
  };
  // The lock stands for the other job and is taken before the scan starts. Holding it in an
  // optional lets reset() release it at a chosen moment.
  auto job = std::make_optional(platform::DeviceLock::acquire("/dev/i2c-1"));
  std::expected<std::vector<std::uint8_t>, std::string> found;
  std::thread scan([&] { found = scan_i2c_bus(bus, "/dev", 1); });
  {
    std::unique_lock lock(mutex);
    // If the scan honours the lock, no probe arrives and the 200 ms wait times out. `held` is
    // cleared under the mutex so the callback sees the change.
    changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return probed; });
    held = false;
  }
  // The lock is released only after `held` is false, so probes that reach the bus from here on are
  // not counted as overlapping.
  job.reset();
  scan.join();
  EXPECT_FALSE(probed_while_held);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, std::vector<std::uint8_t>{0x41});
}

}  // namespace
}  // namespace brenvo_agent::redfish
