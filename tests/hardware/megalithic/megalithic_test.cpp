#include "hardware/megalithic/megalithic.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "support/fake_gpio_chip.hpp"
#include "support/log_capture.hpp"

namespace brenvo_agent::hardware::megalithic {
namespace {

using Log = std::vector<std::string>;

constexpr const char* kRequest = "request lines=1 offset=12 flags=2 default=0 consumer=periphery:read()";

class MegalithicDriverTest : public testing::Test {
 protected:
  // The Devices share the fake chip, so a test can inspect its log and inject errors after the
  // driver is open.
  std::expected<Driver, lua::Error> open() { return Driver::open(lua::periphery::Devices{chip}, "/dev/gpio0"); }

  std::shared_ptr<test_support::FakeGpioChip> chip = std::make_shared<test_support::FakeGpioChip>("/dev/gpio0", 54);
};

// The chip is opened once by init and closed when the driver goes; each write
// requests line 12 as an output, sets it and releases it.
TEST_F(MegalithicDriverTest, EachWriteRequestsSetsAndReleasesLine12) {
  {
    auto driver = open().value();
    EXPECT_EQ(chip->log, Log{"chip info"});
    ASSERT_TRUE(driver.set_ident_led(true));
    ASSERT_TRUE(driver.set_ident_led(false));
  }
  // Leaving the inner scope destroyed the driver, so "close chip" comes last and no descriptor
  // stays open.
  EXPECT_EQ(chip->log,
            (Log{"chip info", kRequest, "set 1", "release line", kRequest, "set 0", "release line", "close chip"}));
  EXPECT_EQ(chip->open_count(), 0u);
}

TEST_F(MegalithicDriverTest, TracesEachValueItWrites) {
  auto driver = open().value();
  test_support::LogCapture logs;
  ASSERT_TRUE(driver.set_ident_led(true));
  ASSERT_TRUE(driver.set_ident_led(false));
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "set_ident_led(true)");
  EXPECT_EQ(records[1].message, "set_ident_led(false)");
  for (const auto& record : records) {
    EXPECT_EQ(record.level, log::Level::Trace);
    EXPECT_EQ(record.target, "brenvo_agent::hardware::megalithic");
  }
}

TEST_F(MegalithicDriverTest, AMissingChipOrLineFailsTheOpen) {
  struct Case {
    std::shared_ptr<test_support::FakeGpioChip> chip;
    const char* message;
  };
  // errno_for maps an operation name to the errno it fails with; failing "chipinfo" makes open
  // fail at its first query.
  auto broken = std::make_shared<test_support::FakeGpioChip>("/dev/gpio0", 54);
  broken->errno_for["chipinfo"] = ENOTTY;
  // The first case names another device path. The second has only 12 lines, so offset 12 is past
  // the last line, 11.
  const Case cases[] = {
      {std::make_shared<test_support::FakeGpioChip>("/dev/gpiochip4", 54), "No such file or directory (os error 2)"},
      {std::make_shared<test_support::FakeGpioChip>("/dev/gpio0", 12), "Offset 12 is out of range"},
      {broken, "Ioctl to get chip info failed: ENOTTY: Inappropriate ioctl for device"},
  };
  for (const auto& c : cases) {
    auto driver = Driver::open(lua::periphery::Devices{c.chip}, "/dev/gpio0");
    ASSERT_FALSE(driver) << c.message;
    EXPECT_EQ(driver.error().message(), c.message);
    // Even a failed open must leave no descriptor on the chip.
    EXPECT_EQ(c.chip->open_count(), 0u) << c.message;
  }
}

TEST_F(MegalithicDriverTest, AFailedWriteReleasesTheLineAndLeavesTheDriverUsable) {
  auto driver = open().value();
  chip->errno_for["set"] = EIO;
  auto failed = driver.set_ident_led(true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Ioctl to set line value failed: EIO: Input/output error");
  // Reassigning the map drops the "set" failure, so this time only the line request fails.
  chip->errno_for = {{"request", EBUSY}};
  failed = driver.set_ident_led(true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Ioctl to get line handle failed: EBUSY: Device or resource busy");
  chip->errno_for.clear();
  EXPECT_TRUE(driver.set_ident_led(true));
  // Only the chip remains open, so both failed writes released or never kept their line.
  EXPECT_EQ(chip->open_count(), 1u);  // the chip alone
}

}  // namespace
}  // namespace brenvo_agent::hardware::megalithic
