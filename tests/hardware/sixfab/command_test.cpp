// The exchanges against a fake bus and a clock that records every wait.
#include "hardware/sixfab/command.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "hardware/sixfab/fan.hpp"
#include "hardware/sixfab/hat_frames.hpp"
#include "support/fake_i2c_bus.hpp"
#include "support/two_jobs_on_one_bus.hpp"
#include "support/jump_clock.hpp"
#include "support/log_capture.hpp"

namespace brenvo_agent::hardware::sixfab {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::Bytes;
using test::operator+;
using Waits = std::vector<milliseconds>;

// The device path given to both the fake bus and Device::open; the fake's log begins with "open"
// followed by it.
constexpr const char* kBus = "/dev/i2c-1";

// Concatenates `times` copies of a frame through test::operator+, so queued replies can hold one
// frame per attempt; zero copies give an empty vector.
Bytes repeat(const Bytes& bytes, int times) {
  Bytes all;
  for (int i = 0; i < times; ++i) all = all + bytes;
  return all;
}

// Builds expected sleep lists: repeat({10ms, 100ms}, 10) gives twenty waits that alternate between
// 10 and 100 ms.
Waits repeat(const Waits& waits, int times) {
  Waits all;
  for (int i = 0; i < times; ++i) all.insert(all.end(), waits.begin(), waits.end());
  return all;
}

// Replaces, rather than adds to, the bytes the fake bus hands out to receives.
void answer(test_support::FakeI2cBus& bus, const Bytes& replies) { bus.replies.assign(replies.begin(), replies.end()); }

// Toggles the low bit of the last byte, which with_crc makes the CRC's low byte, so the frame
// keeps its length but fails its CRC check; the frame must not be empty.
Bytes flip_last(Bytes frame) {
  frame.back() ^= 0x01;
  return frame;
}

// Each test gets its own fake bus, log capture and recording clock, with the device opened on that
// bus and clock.
class CommandTest : public testing::Test {
 protected:
  Waits waits() const {
    Waits result;
    // Sleeps are cast to whole milliseconds so they compare with the literal lists in the tests.
    for (const auto& sleep : clock.sleeps()) result.push_back(std::chrono::duration_cast<milliseconds>(sleep));
    return result;
  }
  // Counts bus log entries that begin with `prefix`, such as "block" for block writes.
  std::size_t count(const std::string& prefix) const {
    return std::count_if(bus->log.begin(), bus->log.end(), [&](const auto& e) { return e.starts_with(prefix); });
  }
  std::size_t lines_at(log::Level level) const {
    auto records = logs.records();
    return std::count_if(records.begin(), records.end(), [&](const auto& r) { return r.level == level; });
  }

  test_support::LogCapture logs;
  std::shared_ptr<test_support::FakeI2cBus> bus = std::make_shared<test_support::FakeI2cBus>(kBus);
  test_support::JumpClock clock;
  // Declared after bus and clock because members initialize in declaration order and open needs
  // both; value() throws if the open fails, which fails the fixture.
  Device device = Device::open(bus, kBus, clock).value();
};

// A 4-byte reading is 5 header bytes, 4 data bytes and 2 CRC bytes, hence 11 single-byte receives
// after the block write; 1500 is 0x000005DC. The written bytes 205 11 1 0 0 59 237 are the request
// frame for 0x0B in decimal, and the one wait is the caller's delay between write and read.
TEST_F(CommandTest, AReadingIsOneBlockWriteThenTheResponseByteByByte) {
  answer(*bus, test::reading(1500));
  auto data = perform_command(device, 0x0B, 10ms, 11);
  ASSERT_TRUE(data) << to_string(data.error());
  EXPECT_EQ(*data, (Bytes{0x00, 0x00, 0x05, 0xDC}));
  std::vector<std::string> expected{"open /dev/i2c-1", "slave 0x41", "pec 0", "block-write 0x01 [205 11 1 0 0 59 237]"};
  expected.insert(expected.end(), 11, "receive");
  EXPECT_EQ(bus->log, expected);
  EXPECT_EQ(waits(), Waits{10ms});
}

TEST_F(CommandTest, AReadingRetriesAtOnceAfterAFailedWriteAndAfter100MsAfterABadResponse) {
  const Bytes good = test::reading(7);
  const struct {
    const char* name;
    std::vector<int> failing_transactions;
    Bytes replies;
    milliseconds delay;
    std::expected<Bytes, std::string> result;
    Waits waits;
    std::size_t writes;
  } cases[] = {
      {"every response bad", {}, {}, 10ms, std::unexpected("Failed performing command"), repeat({10ms, 100ms}, 10), 10},
      {"every write fails", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, 10ms, std::unexpected("Failed sending command"), {}, 10},
      {"one write fails, every response bad", {0}, {}, 10ms, std::unexpected("Failed sending command"),
       repeat({10ms, 100ms}, 9), 10},
      {"a bad response, then a good one", {}, Bytes{0xDD} + good, 10ms, Bytes{0, 0, 0, 7}, {10ms, 100ms, 10ms}, 2},
      {"a failed write, then a good response", {0}, good, 10ms, Bytes{0, 0, 0, 7}, {10ms}, 2},
      {"the caller's delay", {}, good, 25ms, Bytes{0, 0, 0, 7}, {25ms}, 1},
  };
  // Each case runs on its own bus and clock, so the waits and writes it counts are its own. No
  // case makes more than 10 block writes. A failed write retries with no wait, while a bad
  // response costs the delay and then 100 ms. In "a bad response, then a good one" the 0xDD start
  // byte ends the first attempt after one byte, so the second attempt reads the good frame whole.
  for (const auto& c : cases) {
    auto fresh = std::make_shared<test_support::FakeI2cBus>(kBus);
    for (int t : c.failing_transactions) fresh->transaction_errno[t] = ENXIO;
    // When no replies are queued, every response is bad.
    fresh->replies.assign(c.replies.begin(), c.replies.end());
    test_support::JumpClock own_clock;
    auto hat = Device::open(fresh, kBus, own_clock).value();
    auto result = perform_command(hat, 0x0B, c.delay, 11);
    ASSERT_EQ(result.has_value(), c.result.has_value()) << c.name;
    if (result) {
      EXPECT_EQ(*result, *c.result) << c.name;
    } else {
      // Errors are compared through to_string so the cases can list them as messages.
      EXPECT_EQ(to_string(result.error()), c.result.error()) << c.name;
    }
    Waits seen;
    for (const auto& sleep : own_clock.sleeps()) seen.push_back(std::chrono::duration_cast<milliseconds>(sleep));
    EXPECT_EQ(seen, c.waits) << c.name;
    // Block writes count the attempts made.
    EXPECT_EQ(std::count_if(fresh->log.begin(), fresh->log.end(), [](const auto& e) { return e.starts_with("block"); }),
              c.writes)
        << c.name;
  }
}

// Each attempt reads one whole 11-byte frame before its CRC is checked, so ten copies feed ten
// attempts. Each failed check logs one Error line under the command target, and every record must
// be at Error level.
TEST_F(CommandTest, AWrongCrcIsLoggedOncePerAttemptAndRetried) {
  const Bytes bad = flip_last(test::reading(1));
  answer(*bus, repeat(bad, 10));
  auto data = perform_command(device, 0x0B, 10ms, 11);
  ASSERT_FALSE(data);
  EXPECT_EQ(to_string(data.error()), "Failed performing command");
  EXPECT_EQ(waits(), repeat({10ms, 100ms}, 10));
  std::size_t crc_lines = 0;
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.level, log::Level::Error);
    crc_lines += r.target == "brenvo_agent::hardware::sixfab::command" && r.message == "CRC check failed";
  }
  EXPECT_EQ(crc_lines, 10u);
}

TEST_F(CommandTest, FanSettingsAreOnePlainWriteOfTheFrameAndLogTheirStatus) {
  const struct {
    // A function pointer, so both setters share one table of cases.
    std::expected<void, CommandError> (*set)(const Device&, std::uint8_t);
    std::uint8_t value;
    Bytes frame;
    std::string trace;
  } cases[] = {
      {set_fan_speed, 50, {0xCD, 0x14, 0x01, 0x00, 0x01, 0x32, 0x2E, 0xBB}, "set_fan_speed(50%)"},
      {set_fan_mode, 1, {0xCD, 0x31, 0x01, 0x00, 0x01, 0x01, 0x03, 0x68}, "set_fan_mode(1%)"},
      // Nothing limits a speed to 100.
      {set_fan_speed, 200, test::with_crc({0xCD, 0x14, 0x01, 0x00, 0x01, 200}), "set_fan_speed(200%)"},
  };
  // A setting writes its whole 8-byte frame once (5 header bytes, one data byte, 2 CRC bytes) and
  // reads an 8-byte status reply, with one wait between. 50 goes out as 0x32; the trace line adds
  // a percent sign for the mode setter too.
  for (const auto& c : cases) {
    test_support::LogCapture own_logs;
    auto fresh = std::make_shared<test_support::FakeI2cBus>(kBus);
    answer(*fresh, test::status_reply(3));
    test_support::JumpClock own_clock;
    auto hat = Device::open(fresh, kBus, own_clock).value();
    ASSERT_TRUE(c.set(hat, c.value)) << c.trace;
    EXPECT_EQ(fresh->plain_writes, std::vector<Bytes>{c.frame}) << c.trace;
    EXPECT_EQ(std::count(fresh->log.begin(), fresh->log.end(), "receive"), 8) << c.trace;
    EXPECT_EQ(own_clock.sleeps().size(), 1u) << c.trace;
    const auto records = own_logs.records();
    ASSERT_EQ(records.size(), 2u) << c.trace;
    EXPECT_EQ(records[0].level, log::Level::Trace);
    EXPECT_EQ(records[0].target, "brenvo_agent::hardware::sixfab");
    EXPECT_EQ(records[0].message, c.trace);
    EXPECT_EQ(records[1].level, log::Level::Debug);
    EXPECT_EQ(records[1].target, "brenvo_agent::hardware::sixfab");
    EXPECT_EQ(records[1].message, "status: 3");
  }
}

// Eight 0xCD bytes fill the first 8-byte reply with a wrong start byte, and the second attempt
// reads status 9. Unlike a reading's retry there is no 100 ms pause, only the 10 ms before each
// read, and the failed first attempt logs no error.
TEST_F(CommandTest, ASettingWhoseFirstAttemptFailsTakesTheSecondsStatusSilently) {
  answer(*bus, Bytes(8, 0xCD) + test::status_reply(9));
  auto status = send_command(device, 0x14, 60);
  ASSERT_TRUE(status) << to_string(status.error());
  EXPECT_EQ(*status, 9);
  EXPECT_EQ(bus->plain_writes.size(), 2u);
  EXPECT_EQ(waits(), (Waits{10ms, 10ms}));
  EXPECT_EQ(lines_at(log::Level::Error), 0u);
}

TEST_F(CommandTest, ASettingFailsWithItsSecondAttemptsError) {
  const Bytes bad_crc = flip_last(test::status_reply(1));
  // Its length field of 2 puts data and CRC past byte 8, so the frame fails on length before its
  // CRC is looked at.
  const Bytes unchecked{0xDC, 0x14, 0x01, 0x00, 0x02, 0x01, 0x00, 0x00};
  const struct {
    const char* name;
    int write_errno;
    std::optional<std::size_t> write_accepts;
    std::vector<int> failing_transactions;
    Bytes replies;
    std::string text;
    std::size_t receives;
  } cases[] = {
      {"write refused", EIO, {}, {}, {}, "Failed sending command", 0},
      {"short write", 0, 7, {}, {}, "Failed sending command", 0},
      {"read fails", 0, {}, {2, 6}, {}, "Failed reading response", 7},
      {"wrong start byte", 0, {}, {}, {}, "Received unexpected start byte", 16},
      {"wrong CRC", 0, {}, {}, bad_crc + bad_crc, "CRC check failed", 16},
      {"length field past the reply", 0, {}, {}, unchecked + unchecked,
       "Response length does not fit the expected byte count", 16},
  };
  // Every case makes two plain writes and reports the second attempt's error. A reply is read as 8
  // bytes before it is checked, so the start-byte, CRC and length cases show 16 receives. A
  // refused or short write (7 of 8 bytes accepted) reads nothing. Failed settings log no records.
  for (const auto& c : cases) {
    test_support::LogCapture own_logs;
    auto fresh = std::make_shared<test_support::FakeI2cBus>(kBus);
    fresh->write_errno = c.write_errno;
    fresh->write_accepts = c.write_accepts;
    for (int t : c.failing_transactions) fresh->transaction_errno[t] = EIO;
    fresh->replies.assign(c.replies.begin(), c.replies.end());
    test_support::JumpClock own_clock;
    auto hat = Device::open(fresh, kBus, own_clock).value();
    auto status = send_command(hat, 0x14, 60);
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(to_string(status.error()), c.text) << c.name;
    EXPECT_EQ(fresh->plain_writes.size(), 2u) << c.name;
    EXPECT_EQ(std::count(fresh->log.begin(), fresh->log.end(), "receive"), static_cast<long>(c.receives)) << c.name;
    EXPECT_TRUE(own_logs.records().empty()) << c.name;
  }
}

// Two jobs with handles of their own on one bus: the HAT answers whoever reads
// first, so the second must wait until the first has read its last byte. The
// first is held inside its exchange until the second reaches the bus or has had
// ample time to.
TEST(BusLock, AJobStartedDuringAnExchangeReachesTheBusOnlyAfterItsLastByte) {
  // The reading's frame is queued before the status reply, so a setting that read first would take
  // the reading's bytes.
  auto bus = std::make_shared<test_support::FakeI2cBus>(kBus);
  answer(*bus, test::reading(1500) + test::status_reply(4));
  test_support::JumpClock clock;
  test_support::TwoJobsOnOneBus jobs(*bus);
  // Both results start as errors, so the checks below pass only if each job stored its own result.
  std::expected<Bytes, CommandError> reading = std::unexpected(CommandError::PerformingFailed);
  std::expected<void, CommandError> setting = std::unexpected(CommandError::SendingFailed);
  jobs.run([&] { reading = perform_command(Device::open(bus, kBus, clock).value(), 0x0B, 10ms, 11); },
           [&] { setting = set_fan_speed(Device::open(bus, kBus, clock).value(), 60); });

  ASSERT_TRUE(reading);
  EXPECT_EQ(*reading, (Bytes{0x00, 0x00, 0x05, 0xDC}));
  EXPECT_TRUE(setting);
  const auto trace = jobs.trace();
  // Trace entries pair a job tag with a bus log entry; 101 is the job that writes the setting
  // frame.
  const auto second_write = std::find_if(trace.begin(), trace.end(), [](const auto& e) {
    return e.first == 101 && e.second.starts_with("write");
  });
  ASSERT_NE(second_write, trace.end());
  // Before that write, the job tagged 100 has made all 11 receives of its reading and job 101 has
  // made none.
  EXPECT_EQ(std::count(trace.begin(), second_write, std::pair<int, std::string>{100, "receive"}), 11);
  EXPECT_EQ(std::count_if(trace.begin(), second_write, [](const auto& e) { return e.first == 101 && e.second == "receive"; }),
            0);
}

}  // namespace
}  // namespace brenvo_agent::hardware::sixfab
