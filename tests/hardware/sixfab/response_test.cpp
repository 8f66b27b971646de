// The response readers against a fake bus: where each one stops and why.
#include "hardware/sixfab/response.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "hardware/sixfab/hat_frames.hpp"
#include "platform/i2c_device.hpp"
#include "support/fake_i2c_bus.hpp"
#include "support/log_capture.hpp"

namespace brenvo_agent::hardware::sixfab {
namespace {

using test::Bytes;
using test::response;
using test::operator+;

// CRC failures are logged at Error level under this target, which read_from counts.
constexpr const char* kCommandTarget = "brenvo_agent::hardware::sixfab::command";

// Toggles the low bit of byte `index`; in a 4-data-byte frame index 6 is data and index 10 is the
// CRC's low byte.
Bytes flip(Bytes frame, std::size_t index) {
  frame[index] ^= 0x01;
  return frame;
}

// One reading's response, read from a bus of its own whose receive number
// `failing_receive` fails.
struct ReadOutcome {
  std::expected<std::vector<std::uint8_t>, CommandError> result;
  std::size_t receives;
  std::size_t crc_lines;
};

// The capture is made first so it sees every record of the read. The bus is opened at address
// 0x41, and read_response expects 11 bytes.
ReadOutcome read_from(const Bytes& replies, int failing_receive) {
  test_support::LogCapture logs;
  auto bus = std::make_shared<test_support::FakeI2cBus>("/dev/i2c-1");
  bus->replies.assign(replies.begin(), replies.end());
  // A negative index leaves every receive working.
  if (failing_receive >= 0) bus->transaction_errno[failing_receive] = EIO;
  auto fd = platform::open_i2c_device(bus, "/dev/i2c-1", 0x41).value();
  auto result = read_response(fd, 11);
  std::size_t crc_lines = 0;
  for (const auto& r : logs.records()) {
    crc_lines += r.level == log::Level::Error && r.target == kCommandTarget && r.message == "CRC check failed";
  }
  return {std::move(result), static_cast<std::size_t>(std::count(bus->log.begin(), bus->log.end(), "receive")),
          crc_lines};
}

// A reading that expects 11 bytes stops early only in four cases: a wrong start byte (after 1
// receive), a length above 32 (after the 5 header bytes), a CRC that fails at the frame's end (2
// data bytes give 5 + 2 + 2 = 9), or a failed receive, which is logged too (receive 3 gives 4).
// Otherwise it reads all 11 and ignores bytes past a shorter frame. A length of 5 needs 12 bytes,
// so it does not fit.
TEST(ReadResponse, StopsAtTheByteThatDecidesIt) {
  // 0x000009F6 is 2550.
  const Bytes four{0x00, 0x00, 0x09, 0xF6};
  const std::string no_fit = "Response length does not fit the expected byte count";
  const struct {
    const char* name;
    Bytes replies;
    int failing_receive;  // -1: none
    std::expected<Bytes, std::string> result;
    std::size_t receives;
    std::size_t crc_lines;
  } cases[] = {
      {"four data bytes", response(four), -1, four, 11, 0},
      {"no data, later bytes read and ignored", response({}) + Bytes{1, 2, 3, 4}, -1, Bytes{}, 11, 0},
      {"two data bytes, then two ignored", response({7, 8}) + Bytes{9, 9}, -1, Bytes{7, 8}, 11, 0},
      {"wrong start byte", Bytes{0xDD} + response(four), -1, std::unexpected("Failed to receive start byte"), 1, 0},
      {"length 40", response({}, 40), -1, std::unexpected("Buffer overrun"), 5, 0},
      {"length 33", response({}, 33), -1, std::unexpected("Buffer overrun"), 5, 0},
      {"wrong CRC", flip(response(four), 10), -1, std::unexpected("CRC check failed"), 11, 1},
      {"wrong CRC of a short frame", flip(response({7, 8}), 7), -1, std::unexpected("CRC check failed"), 9, 1},
      {"wrong data under a right CRC", flip(response(four), 6), -1, std::unexpected("CRC check failed"), 11, 1},
      {"failed read", response(four), 3, std::unexpected("Failed reading response"), 4, 0},
      {"length 5 leaves its CRC unread", response({1, 2, 3, 4, 5}), -1, std::unexpected(no_fit), 11, 0},
      {"length 6 leaves its CRC unread", response({1, 2, 3, 4, 5, 6}), -1, std::unexpected(no_fit), 11, 0},
      {"length 32", response(Bytes(32, 1)), -1, std::unexpected(no_fit), 11, 0},
  };
  // Result texts go through to_string so expected errors read as messages.
  for (const auto& c : cases) {
    const auto outcome = read_from(c.replies, c.failing_receive);
    ASSERT_EQ(outcome.result.has_value(), c.result.has_value()) << c.name;
    if (outcome.result) {
      EXPECT_EQ(*outcome.result, *c.result) << c.name;
    } else {
      EXPECT_EQ(to_string(outcome.result.error()), c.result.error()) << c.name;
    }
    EXPECT_EQ(outcome.receives, c.receives) << c.name;
    EXPECT_EQ(outcome.crc_lines, c.crc_lines) << c.name;
  }
}

// An expected count of 3 cannot hold a header. A frame with length 0 needs 7 bytes, so 7 fits it
// and 6 does not.
TEST(ExamineResponse, TooFewExpectedBytesForAnyFrameDoNotFit) {
  EXPECT_EQ(examine_response(Bytes{0xDC, 0, 0}, 3), std::unexpected(CommandError::LengthMismatch));
  EXPECT_EQ(examine_response(response({}), 7), Progress::Complete);
  EXPECT_EQ(examine_response(Bytes{0xDC, 0, 0, 0, 0, 1}, 6), std::unexpected(CommandError::LengthMismatch));
}

// Overwrites the start byte and keeps the rest unchanged, the CRC included.
Bytes with_start(std::uint8_t start, Bytes frame) {
  frame[0] = start;
  return frame;
}

// An 8-byte reply is checked in order: start byte, a length over 32, whether data and CRC end
// within 8 bytes, then the CRC. With length 0 the CRC sits at bytes 5 and 6, so byte 5 is returned
// as the status and byte 7 is ignored. Two data bytes would need 9.
TEST(CheckReply, StartByteFirstThenAFrameEndingWithinEightBytesAndItsCrc) {
  const struct {
    const char* name;
    Bytes reply;
    std::expected<std::uint8_t, CommandError> status;
  } cases[] = {
      {"one data byte", test::status_reply(3), 3},
      {"wrong start byte", with_start(0xCD, test::status_reply(3)), std::unexpected(CommandError::UnexpectedStartByte)},
      {"wrong CRC", flip(test::status_reply(3), 7), std::unexpected(CommandError::CrcMismatch)},
      {"no data: byte 5 is the CRC's high byte", response({}) + Bytes{0}, response({})[5]},
      {"no data, wrong CRC", flip(response({}) + Bytes{0}, 6), std::unexpected(CommandError::CrcMismatch)},
      {"two data bytes: the CRC lies beyond the reply", Bytes{0xDC, 0, 0, 0, 2, 9, 0xAA, 0xBB},
       std::unexpected(CommandError::LengthMismatch)},
      {"length 32: the CRC lies beyond the reply", Bytes{0xDC, 0, 0, 0, 32, 9, 0xAA, 0xBB},
       std::unexpected(CommandError::LengthMismatch)},
      {"length above 32", Bytes{0xDC, 0, 0, 0xFF, 0xFF, 7, 0, 0}, std::unexpected(CommandError::BufferOverrun)},
  };
  for (const auto& c : cases) {
    // The copy into Reply relies on eight bytes, which this checks first.
    ASSERT_EQ(c.reply.size(), 8u) << c.name;
    Reply reply;
    std::copy(c.reply.begin(), c.reply.end(), reply.begin());
    EXPECT_EQ(check_reply(reply), c.status) << c.name;
  }
}

}  // namespace
}  // namespace brenvo_agent::hardware::sixfab
