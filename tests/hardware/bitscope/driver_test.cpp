/*
 * Exercises the blade driver against a fake controller. It covers status lines parsed into five
 * bytes, UUIDs checked for 36 characters, meters addressed in decimal and scaled, power and UUIDs
 * relayed to other stations, and unlocking by key. Most cases build a fresh controller so that
 * received() shows only what that command sent. outcome() folds any result into one string, so a
 * value and the first line of a failure compare alike. Faults, slowness and silence show what
 * happens on the line when the controller misbehaves, including leftovers that carry into the next
 * command.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "blade_fixture.hpp"

namespace brenvo_agent::hardware::bitscope {
namespace {

using Station = FakeBladeController::Station;
using PowerRequest = FakeBladeController::PowerRequest;

std::string show(const Status& s) { return fmt::format("{} {} {} {} {}", s.id, s.ms, s.pwr, s.cur, s.fan); }

// A result as text: the value, or the first line of its failure.
std::string outcome(const std::expected<Status, lua::Error>& r) { return r ? show(*r) : failure_text(r); }
std::string outcome(const std::expected<std::string, lua::Error>& r) { return r ? *r : failure_text(r); }
std::string outcome(const std::expected<double, lua::Error>& r) {
  // Ten significant digits, enough to tell 0xffff/65536 = 0.9999847412 from 1.
  return r ? fmt::format("{:.10g}", *r) : failure_text(r);
}
std::string outcome(const std::expected<void, lua::Error>& r) { return r ? "done" : failure_text(r); }

// A sample UUID of exactly 36 characters, trimmed or extended below to make bad lengths.
const std::string kUuid36 = "123e4567-e89b-42d3-a456-426614174000";

TEST_F(BladeTest, StatusLines) {
  const struct {
    std::string line;
    std::string expected;
  } cases[] = {
      {"01 00 01 00 3f", "1 0 1 0 63"},
      {"05 ff 02 00 80", "5 255 2 0 128"},
      {" 7\t0  1 0 ff ", "7 0 1 0 255"},
      {"01 00 01 00", kAssertionFailed},
      {"1 0 1 0 3f 0", kAssertionFailed},
      {"", kAssertionFailed},
      {"1ff 00 01 00 3f", "error converting Lua integer to u8 (out of range)"},
      {"zz 00 01 00 3f", "error converting Lua nil to u8 (expected number or string coercible to number)"},
      {"01 00 01 00 -1", "error converting Lua integer to u8 (out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    FakeBladeController controller;
    auto station = FakeBladeController::default_station(5);
    station.status_line = c.line;
    controller.set_station(5, station);
    auto driver = open_driver(controller);
    ASSERT_TRUE(driver);
    EXPECT_EQ(outcome(driver->get_status()), c.expected);
    // Only = is sent for a status, whether or not the line parses.
    EXPECT_EQ(controller.received(), "=");
  }
}

TEST_F(BladeTest, UuidMustBeThirtySixCharacters) {
  const struct {
    std::string uuid;
    std::string expected;
  } cases[] = {
      {kUuid36, kUuid36},
      {kUuid36.substr(1), kAssertionFailed},
      {kUuid36 + "0", kAssertionFailed},
      {"", kAssertionFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uuid);
    FakeBladeController controller;
    auto station = FakeBladeController::default_station(5);
    station.uuid = c.uuid;
    controller.set_station(5, station);
    auto driver = open_driver(controller);
    ASSERT_TRUE(driver);
    EXPECT_EQ(outcome(driver->get_uuid()), c.expected);
    EXPECT_EQ(controller.received(), "#");
  }
}

TEST_F(BladeTest, MetersAreAddressedInDecimalAndScaled) {
  const struct {
    std::uint8_t index;
    std::string reply;
    std::string sent;
    std::string expected;
  } cases[] = {
      {2, "ffff", "[ 2]M", "45.0553125"},
      {0, "1000", "[ 0]M", "0.256"},
      {7, "8000", "[ 7]M", "0.5"},
      {12, "0", "[12]M", "0"},
      {200, "ffff", "[200]M", "0.9999847412"},
      {1, "zz", "[ 1]M", "error converting Lua nil to u16 (expected number or string coercible to number)"},
      {3, "", "[ 3]M", "error converting Lua nil to u16 (expected number or string coercible to number)"},
      // A fifth digit is still read: the line may be one character longer than four.
      {4, "10000", "[ 4]M", "error converting Lua integer to u16 (out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    FakeBladeController controller;
    auto station = FakeBladeController::default_station(5);
    station.meters[c.index] = c.reply;
    controller.set_station(5, station);
    auto driver = open_driver(controller);
    ASSERT_TRUE(driver);
    EXPECT_EQ(outcome(driver->get_meter(c.index)), c.expected);
    EXPECT_EQ(controller.received(), c.sent);
  }
}

TEST_F(BladeTest, MetersZeroToFiveInOrder) {
  auto driver = open_driver();
  ASSERT_TRUE(driver);
  auto meters = driver->get_meters();
  ASSERT_TRUE(meters) << meters.error().text;
  // The default tables: 1000, 0800, ffff, 8000, 0400, 0001.
  EXPECT_THAT(*meters, testing::ElementsAre(testing::DoubleEq(0.256), testing::DoubleEq(0.128),
                                            testing::DoubleEq(45.0553125), testing::DoubleEq(2.048),
                                            testing::DoubleEq(0.064), testing::DoubleEq(0x1p-16)));
  EXPECT_EQ(blade.received(), "[ 0]M[ 1]M[ 2]M[ 3]M[ 4]M[ 5]M");
}

TEST_F(BladeTest, MetersStopAtTheFirstFailure) {
  auto station = FakeBladeController::default_station(5);
  station.meters[2] = "zz";
  blade.set_station(5, station);
  auto driver = open_driver();
  ASSERT_TRUE(driver);
  EXPECT_EQ(failure_text(driver->get_meters()),
            "error converting Lua nil to u16 (expected number or string coercible to number)");
  // Meters 3 to 5 are never asked once meter 2 fails.
  EXPECT_EQ(blade.received(), "[ 0]M[ 1]M[ 2]M");
}

TEST_F(BladeTest, PowerIsRelayedWithoutReply) {
  const struct {
    std::uint8_t station;
    bool on;
    std::string sent;
  } cases[] = {
      {26, true, "[1a]{/}"},
      {5, false, "[ 5]{\\}"},
      {255, true, "[ff]{/}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    FakeBladeController controller;
    auto driver = open_driver(controller);
    ASSERT_TRUE(driver);
    EXPECT_EQ(outcome(driver->set_remote_power(c.station, c.on)), "done");
    EXPECT_EQ(controller.received(), c.sent);
    // The fake records which station was switched and which way.
    EXPECT_THAT(controller.power_requests(), testing::ElementsAre(PowerRequest{c.station, c.on}));
    // Only the echoes were read, so the line is clean for the next command.
    EXPECT_EQ(outcome(driver->get_status()), "5 0 1 0 63");
  }
}

TEST_F(BladeTest, RemoteUuidIsTheRelayedLineAsItCame) {
  auto station = FakeBladeController::default_station(6);
  // The relayed UUID is not length-checked, unlike the driver's own.
  station.uuid = "short";
  blade.set_station(6, station);
  auto driver = open_driver();
  ASSERT_TRUE(driver);
  EXPECT_EQ(outcome(driver->get_remote_uuid(6)), "short");
  EXPECT_EQ(blade.received(), "[ 6]{#}");
}

// Every kind of misbehaviour, on each command it can hit.
TEST_F(BladeTest, ControllerFaults) {
  using Operation = std::function<std::string(Driver&)>;
  // Each operation returns its outcome as text so that one table can hold commands with different
  // result types.
  const Operation status = [](Driver& d) { return outcome(d.get_status()); };
  const Operation uuid = [](Driver& d) { return outcome(d.get_uuid()); };
  const Operation meter = [](Driver& d) { return outcome(d.get_meter(0)); };
  const Operation remote_uuid = [](Driver& d) { return outcome(d.get_remote_uuid(6)); };
  const Operation power = [](Driver& d) { return outcome(d.set_remote_power(6, true)); };
  // The message for a meter reply that is not hex, also given by a silent meter, whose empty reply
  // reads as nil.
  const std::string not_hex = "error converting Lua nil to u16 (expected number or string coercible to number)";
  const struct {
    const char* name;
    Command command;
    Fault fault;
    Operation operation;
    std::string expected;
  } cases[] = {
      {"status, no echo", Command::Status, Fault::no_echo(), status, kAssertionFailed},
      {"status, four words", Command::Status, Fault::garbled("01 00 01 00"), status, kAssertionFailed},
      {"status, not hex", Command::Status, Fault::garbled("01 00 01 00 3g"),
       status, "error converting Lua nil to u8 (expected number or string coercible to number)"},
      {"status, byte 0x80", Command::Status, Fault::garbled("\x80"), status,
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"status, silent", Command::Status, Fault::silent_after_newline(), status, kAssertionFailed},
      {"uuid, no echo", Command::Uuid, Fault::no_echo(), uuid, kAssertionFailed},
      {"uuid, 35 characters", Command::Uuid, Fault::garbled(kUuid36.substr(0, 35)), uuid, kAssertionFailed},
      {"uuid, a two-byte character", Command::Uuid, Fault::garbled("\xc3\xa9" + kUuid36.substr(2)), uuid,
       "incomplete utf-8 byte sequence from index 0"},
      {"uuid, silent", Command::Uuid, Fault::silent_after_newline(), uuid, kAssertionFailed},
      {"meter, no echo", Command::Meter, Fault::no_echo(), meter, kAssertionFailed},
      {"meter, not hex", Command::Meter, Fault::garbled("12g4"), meter, not_hex},
      {"meter, silent", Command::Meter, Fault::silent_after_newline(), meter, not_hex},
      {"remote uuid, no echo", Command::RemoteUuid, Fault::no_echo(), remote_uuid, kAssertionFailed},
      {"remote uuid, four words", Command::RemoteUuid, Fault::garbled("a b c d"), remote_uuid, "a b c d"},
      {"remote uuid, byte 0x80", Command::RemoteUuid, Fault::garbled("ab\x80"), remote_uuid,
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"power, no echo", Command::Power, Fault::no_echo(), power, kAssertionFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBladeController controller;
    controller.set_fault(c.command, c.fault);
    // Only silent faults use the short time-out, since the silence must wait it out.
    auto driver = open_driver(controller, c.fault.silent ? kSilenceTimeoutMs : kTimeoutMs);
    ASSERT_TRUE(driver);
    EXPECT_EQ(c.operation(*driver), c.expected);
  }
}

// A remote station that never answers costs 1001 time-outs (about 10 s here) and
// gives the empty text. The time-out is short so that they cost little, but every
// echo around the silence must come within it too, and on a loaded machine one can
// come late: the exchange then fails on an assertion before or after the silence.
// Only then is it run again, on a fresh line, with a time-out twice as long.
TEST_F(BladeTest, SilentRemoteStationGivesAnEmptyUuid) {
  std::string uuid = kAssertionFailed;
  std::string received;
  // Tries 10, 20 and then 40 ms, stopping at the first try that does not end on an assertion.
  for (std::uint32_t timeout_ms = 10; timeout_ms <= 40 && uuid == kAssertionFailed; timeout_ms *= 2) {
    FakeBladeController controller;
    controller.set_fault(Command::RemoteUuid, Fault::silent_after_newline());
    auto driver = open_driver(controller, timeout_ms);
    ASSERT_TRUE(driver);
    uuid = outcome(driver->get_remote_uuid(7));
    received = controller.received();
  }
  EXPECT_EQ(uuid, "");
  EXPECT_EQ(received, "[ 7]{#}");
}

// The script's time-out is 50 ms when none is given: a controller a little slower per
// character than that loses the exchange, one well within it keeps it.
TEST_F(BladeTest, SlowControllerOnBothSidesOfTheTimeOut) {
  const struct {
    std::chrono::milliseconds delay;
    std::string expected;
  } cases[] = {
      {10ms, "5 0 1 0 63"},
      {150ms, kAssertionFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delay.count());
    FakeBladeController controller;
    controller.set_fault(Command::Status, Fault::slow(c.delay));
    // No time-out is passed, so the script uses its own default.
    auto driver = open_driver(controller, std::nullopt);
    ASSERT_TRUE(driver);
    EXPECT_EQ(outcome(driver->get_status()), c.expected);
  }
}

TEST_F(BladeTest, UnlockSendsTheKeyThenAsksTheStatus) {
  const struct {
    bool locked;
    std::string key;
    std::string expected;
    std::string sent;
  } cases[] = {
      {true, "PaxRivol", "5 0 1 0 63", "PaxRivol="},
      {false, "", "5 0 1 0 63", "="},
      {true, "", kAssertionFailed, "="},
      {true, "PaxRivoL", kAssertionFailed, "PaxRivoL="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    FakeBladeController controller;
    if (c.locked) controller.lock();
    auto driver = open_driver(controller);
    ASSERT_TRUE(driver);
    EXPECT_EQ(outcome(driver->unlock(c.key)), c.expected);
    EXPECT_EQ(controller.received(), c.sent);
  }
}

TEST_F(BladeTest, LockedControllerAnswersAfterTheKey) {
  blade.lock();
  auto driver = open_driver();
  ASSERT_TRUE(driver);
  EXPECT_EQ(outcome(driver->get_status()), kAssertionFailed);
  EXPECT_EQ(outcome(driver->unlock(kUnlockKey)), "5 0 1 0 63");
  // The correct key unlocks the fake for later commands, not just the one status.
  EXPECT_FALSE(blade.locked());
  // The failed status sent = before any key, and unlock sent the key followed by its own =.
  EXPECT_EQ(blade.received(), "=PaxRivol=");
}

// Nothing resynchronises the line: what a command leaves unread is what the next one
// reads as its echo.
TEST_F(BladeTest, LeftoversOfOneCommandReachTheNext) {
  const struct {
    const char* name;
    std::function<void(FakeBladeController&)> setup;
    std::function<std::string(Driver&)> first;
    std::string first_expected;
  } cases[] = {
      {"status line longer than fifteen",
       [](FakeBladeController& c) {
         auto station = FakeBladeController::default_station(5);
         // The status line has a sixth word; the first status still parses as five words, and the
         // extra characters stay on the line.
         station.status_line = "05 00 01 00 3f 0123";
         c.set_station(5, station);
       },
       [](Driver& d) { return outcome(d.get_status()); }, "5 0 1 0 63"},
      {"meter without echo",
       [](FakeBladeController& c) { c.set_fault(Command::Meter, Fault::no_echo()); },
       [](Driver& d) { return outcome(d.get_meter(0)); }, kAssertionFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBladeController controller;
    c.setup(controller);
    auto driver = open_driver(controller);
    ASSERT_TRUE(driver);
    EXPECT_EQ(c.first(*driver), c.first_expected);
    // In both cases get_uuid reads what the earlier command left as its echo and fails.
    EXPECT_EQ(outcome(driver->get_uuid()), kAssertionFailed);
  }
}

TEST(BladeDriverOpenTest, FailsWhenThePortCannotBeOpened) {
  auto driver = Driver::open(lua::periphery::Devices::system(), "/nonexistent/serial0", kTimeoutMs);
  // A port that cannot be opened fails Driver::open itself, with the operating system's error
  // text.
  EXPECT_EQ(failure_text(driver), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace brenvo_agent::hardware::bitscope
