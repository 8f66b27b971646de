/*
 * Checks get_blade_info, which finds the four stations of the blade that holds a station and
 * collects each station's UUID. Without an argument the driver first asks the status to learn its
 * own station. It then walks the blade's stations in order, reading its own UUID directly and
 * relaying to every other station. It stops at the first failed exchange, which shows as a failed
 * script assertion.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "blade_fixture.hpp"
#include "support/log_capture.hpp"

namespace brenvo_agent::hardware::bitscope {
namespace {

using testing::ElementsAre;

// The UUID the fake gives a station when the test does not change it.
std::string uuid_of(std::uint8_t station) { return FakeBladeController::default_station(station).uuid; }

TEST_F(BladeTest, BladeInfoOfThisNodesOwnBlade) {
  test_support::LogCapture logs(log::Level::Debug);
  auto driver = open_driver();
  ASSERT_TRUE(driver);
  auto info = driver->get_blade_info();
  ASSERT_TRUE(info) << info.error().text;
  // Station 5 lies on the blade made of stations 4 to 7.
  EXPECT_THAT(info->stations, ElementsAre(4, 5, 6, 7));
  EXPECT_THAT(info->uuids, ElementsAre(uuid_of(4), uuid_of(5), uuid_of(6), uuid_of(7)));
  // The status first for the station, then its own UUID by "#" and the others by relay.
  EXPECT_EQ(blade.received(), "=[ 4]{#}#[ 6]{#}[ 7]{#}");
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Debug);
  EXPECT_EQ(records[0].target, "brenvo_agent::hardware::bitscope::get_blade_info");
  EXPECT_EQ(records[0].message, "current station: 5; stations on this blade: 4..7");
}

// The last blade ends at station 255; counting must not wrap past it.
TEST_F(BladeTest, BladeInfoOfTheLastBlade) {
  test_support::LogCapture logs(log::Level::Debug);
  // The fake gets default stations 252 to 255 so the whole last blade answers.
  for (int number = 252; number <= 255; ++number) {
    blade.set_station(static_cast<std::uint8_t>(number), FakeBladeController::default_station(number));
  }
  blade.set_own_station(255);
  auto driver = open_driver();
  ASSERT_TRUE(driver);
  // With the station given, no status is asked, so received() starts with a relay rather than =.
  auto info = driver->get_blade_info(255);
  ASSERT_TRUE(info) << info.error().text;
  EXPECT_THAT(info->stations, ElementsAre(252, 253, 254, 255));
  EXPECT_THAT(info->uuids, ElementsAre(uuid_of(252), uuid_of(253), uuid_of(254), uuid_of(255)));
  // Relayed station numbers are two hex digits, so 252 is sent as fc.
  EXPECT_EQ(blade.received(), "[fc]{#}[fd]{#}[fe]{#}#");
  EXPECT_TRUE(logs.contains(log::Level::Debug, "current station: 255; stations on this blade: 252..255"));
}

TEST_F(BladeTest, BladeInfoFailsWithTheFirstFailure) {
  const struct {
    const char* name;
    Command command;
    std::string sent;
  } cases[] = {
      {"status", Command::Status, "="},
      {"own uuid", Command::Uuid, "=[ 4]{#}#"},
      {"remote uuid", Command::RemoteUuid, "=[ 4]{#"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBladeController controller;
    controller.set_fault(c.command, Fault::no_echo());
    auto driver = open_driver(controller);
    ASSERT_TRUE(driver);
    EXPECT_EQ(failure_text(driver->get_blade_info()), kAssertionFailed);
    // Nothing is sent after the first failure.
    EXPECT_EQ(controller.received(), c.sent);
  }
}

}  // namespace
}  // namespace brenvo_agent::hardware::bitscope
