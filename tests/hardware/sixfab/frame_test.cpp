/*
 * Pins the exact bytes of request frames and the rule that turns a reading's data bytes into a
 * number.
 */
#include "hardware/sixfab/frame.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brenvo_agent::hardware::sixfab {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies a fixed-size frame into a vector so EXPECT_EQ can compare it with a byte list.
template <std::size_t N>
Bytes bytes(const std::array<std::uint8_t, N>& frame) {
  return Bytes(frame.begin(), frame.end());
}

TEST(RequestFrame, CarriesTheCommandTheLengthAndTheXmodemCrcHighByteFirst) {
  // Without data the frame is 7 bytes with length 0; with one data byte, such as 50 = 0x32, it is
  // 8.
  EXPECT_EQ(bytes(request_frame(0x0B)), (Bytes{0xCD, 0x0B, 0x01, 0x00, 0x00, 0x3B, 0xED}));
  EXPECT_EQ(bytes(request_frame(0x14, 50)), (Bytes{0xCD, 0x14, 0x01, 0x00, 0x01, 0x32, 0x2E, 0xBB}));
  EXPECT_EQ(bytes(request_frame(0x31, 1)), (Bytes{0xCD, 0x31, 0x01, 0x00, 0x01, 0x01, 0x03, 0x68}));
}

// Only the first four bytes count, so a fifth is dropped.
TEST(DecodeReading, NoDataIsZeroFourOrMoreAreBigEndianAndOneToThreeAreNoReading) {
  const struct {
    Bytes data;
    std::expected<std::uint32_t, CommandError> value;
  } cases[] = {
      {{}, 0},
      {{0x00, 0x00, 0x05, 0xDC}, 1500},
      {{0x12, 0x34, 0x56, 0x78, 0x9A}, 0x12345678},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 4294967295u},
      {{0x01}, std::unexpected(CommandError::ShortReading)},
      {{0x01, 0x02, 0x03}, std::unexpected(CommandError::ShortReading)},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_reading(c.data), c.value) << c.data.size();
}

}  // namespace
}  // namespace brenvo_agent::hardware::sixfab
