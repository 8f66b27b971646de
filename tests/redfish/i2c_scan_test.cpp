#include "redfish/i2c_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/fake_i2c_bus.hpp"

namespace brenvo_agent::redfish {
namespace {

using test_support::FakeI2cBus;

// Every address but `answering` fails its Receive Byte (one transaction per address).
std::shared_ptr<FakeI2cBus> bus_with(std::vector<int> answering, const std::string& path = "/dev/i2c-1") {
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
  for (const auto& [answering, listed] : {Case{{0x68, 0x1A}, {0x1A, 0x68}}, Case{{}, {}},
                                          Case{{0x00, 0x7F}, {0x00, 0x7F}}}) {
    auto bus = bus_with(answering);
    auto found = scan_i2c_bus(bus, "/dev", 1);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(*found, listed);
    EXPECT_EQ(bus->open_count(), 0u);
    EXPECT_EQ(std::count(bus->log.begin(), bus->log.end(), "open /dev/i2c-1"), 128);
    EXPECT_EQ(std::count(bus->log.begin(), bus->log.end(), "close"), 128);
  }
}

TEST(I2cScan, OpenAndSelectFailuresFailTheWholeScan) {
  auto missing = bus_with({0x1A});
  auto no_node = scan_i2c_bus(missing, "/dev", 44);
  ASSERT_FALSE(no_node.has_value());
  EXPECT_EQ(no_node.error(), "No such file or directory (os error 2)");

  auto claimed = bus_with({0x1A});
  claimed->slave_errno = EBUSY;
  auto busy = scan_i2c_bus(claimed, "/dev", 1);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), "EBUSY: Device or resource busy");
  EXPECT_EQ(claimed->open_count(), 0u);
}

}  // namespace
}  // namespace brenvo_agent::redfish
