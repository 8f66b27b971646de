/*
 * Checks the Argon40 fan driver, which is opened on a shared fake I2C bus with a bus path and the
 * text of a Lua script. Opening loads and initialises the script but touches no device. Each
 * set_fan_speed then opens the bus, writes one byte and closes it again, and traces the speed. Bus
 * and script failures come back as errors whose message text the tests compare. The fake records
 * every operation in its log, which is the tests' main check.
 */
#include "hardware/argon40/argon40.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "support/fake_i2c_bus.hpp"
#include "support/log_capture.hpp"

namespace brenvo_agent::hardware::argon40 {
namespace {

using Log = std::vector<std::string>;

class Argon40DriverTest : public testing::Test {
 protected:
  // Uses the default script unless a test passes another text.
  Driver open(std::string_view text = script()) {
    auto driver = Driver::open(lua::periphery::Devices{bus}, "/dev/i2c-1", text);
    EXPECT_TRUE(driver) << (driver ? "" : driver.error().text);
    return std::move(*driver);
  }

  // The fake answers only to /dev/i2c-1, so opening any other path fails like a missing device.
  std::shared_ptr<test_support::FakeI2cBus> bus = std::make_shared<test_support::FakeI2cBus>("/dev/i2c-1");
};

TEST_F(Argon40DriverTest, OpeningTouchesNoDevice) {
  auto driver = open();
  EXPECT_TRUE(bus->log.empty());
}

// Each speed is one SMBus block write of one byte to 0x1A, with the bus opened and
// closed around it; nothing limits the byte to 100.
TEST_F(Argon40DriverTest, EachSpeedIsOneBlockWriteOfItsByte) {
  auto driver = open();
  for (const int speed : {0, 100, 101, 255}) {
    bus->log.clear();
    ASSERT_TRUE(driver.set_fan_speed(static_cast<std::uint8_t>(speed)));
    // The log shows the address in hex and the written byte in decimal.
    EXPECT_EQ(bus->log, (Log{"open /dev/i2c-1", "slave 0x1a", "pec 0",
                             "block-write 0x01 [" + std::to_string(speed) + "]", "close"}));
  }
}

TEST_F(Argon40DriverTest, TracesEachSpeedItHandsOver) {
  test_support::LogCapture logs;
  auto driver = open();
  ASSERT_TRUE(driver.set_fan_speed(42));
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, log::Level::Trace);
  EXPECT_EQ(logs.records()[0].target, "brenvo_agent::hardware::argon40");
  // The speed is traced with a percent sign, and exactly one record is made per call.
  EXPECT_EQ(logs.records()[0].message, "set_fan_speed(42%)");
}

TEST_F(Argon40DriverTest, BusFailuresComeBackAsLuaErrorsAndCloseTheBus) {
  auto driver = open();
  // Only the first transaction fails, with EREMOTEIO.
  bus->transaction_errno[0] = EREMOTEIO;
  auto failed = driver.set_fan_speed(60);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "EREMOTEIO: Remote I/O error");
  // The bus is closed even though the write failed.
  EXPECT_EQ(bus->open_count(), 0u);
  bus->log.clear();
  ASSERT_TRUE(driver.set_fan_speed(60));  // the state stays usable
  EXPECT_EQ(bus->log.back(), "close");
}

TEST_F(Argon40DriverTest, AMissingBusFailsEveryHandOverAtTheOpen) {
  // Opening the driver still succeeds, because opening touches no device; the missing bus shows
  // only when set_fan_speed opens it.
  auto driver = Driver::open(lua::periphery::Devices{bus}, "/dev/i2c-9").value();
  for (int i = 0; i < 2; ++i) {
    auto failed = driver.set_fan_speed(100);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "No such file or directory (os error 2)");
  }
  // A failed open leaves nothing in the fake's log.
  EXPECT_TRUE(bus->log.empty());
}

TEST(Argon40Driver, AScriptThatCannotBeLoadedOrInitialisedFailsTheOpen) {
  auto bus = std::make_shared<test_support::FakeI2cBus>("/dev/i2c-1");
  const lua::periphery::Devices devices{bus};
  struct Case {
    const char* script;
    const char* message;
  };
  // One case each for a script that does not parse, one that does not return a table, and one
  // whose init raises an error.
  const Case cases[] = {
      {"return {", "syntax error: brenvo.hardware.argon40:1: unexpected symbol near '<eof>'"},
      {"return 26", "error converting Lua integer to table"},
      {"return { init = function() error('no bus') end }", "brenvo.hardware.argon40:1: no bus"},
  };
  for (const auto& c : cases) {
    auto driver = Driver::open(devices, "/dev/i2c-1", c.script);
    ASSERT_FALSE(driver) << c.script;
    EXPECT_EQ(driver.error().message(), c.message);
  }
  // No failing script reaches the bus.
  EXPECT_TRUE(bus->log.empty());
}

}  // namespace
}  // namespace brenvo_agent::hardware::argon40
