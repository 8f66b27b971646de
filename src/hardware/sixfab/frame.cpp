/*
 * Builds request frames, and checks and decodes responses that the caller has already read whole,
 * using util's CRC-16/XMODEM. with_crc fills the last two bytes of a fixed-size request.
 * data_length and crc_matches read the header and trailer of a response.
 */
#include "hardware/sixfab/frame.hpp"

#include <string_view>

#include "util/crc16.hpp"

namespace brenvo_agent::hardware::sixfab {
namespace {

constexpr std::uint8_t kConstant = 0x01;

std::uint16_t crc_of(std::span<const std::uint8_t> bytes) {
  return util::crc16_xmodem(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

template <std::size_t N>
std::array<std::uint8_t, N> with_crc(std::array<std::uint8_t, N> frame) {
  // For the 7-byte reading request the CRC covers bytes 0 to 4; for the 8-byte setting request it
  // covers bytes 0 to 5, the data byte included.
  const std::uint16_t crc = crc_of(std::span(frame).first(N - kCrcSize));
  frame[N - 2] = static_cast<std::uint8_t>(crc >> 8);
  frame[N - 1] = static_cast<std::uint8_t>(crc & 0xFF);
  return frame;
}

}  // namespace

std::array<std::uint8_t, 7> request_frame(std::uint8_t command) {
  return with_crc<7>({kRequestStart, command, kConstant, 0x00, 0x00, 0, 0});
}

std::array<std::uint8_t, 8> request_frame(std::uint8_t command, std::uint8_t data) {
  return with_crc<8>({kRequestStart, command, kConstant, 0x00, 0x01, data, 0, 0});
}

std::size_t data_length(std::span<const std::uint8_t> response) {
  // For example, bytes 3 and 4 of 0x00 0x04 give a length of 4.
  return static_cast<std::size_t>(response[3]) << 8 | response[4];
}

bool crc_matches(std::span<const std::uint8_t> response) {
  const std::size_t length = data_length(response);
  // With L = 4 the CRC covers bytes 0 to 8 and is compared with bytes 9 and 10, high byte first.
  const std::uint16_t crc = crc_of(response.first(kHeaderSize + length));
  return response[kHeaderSize + length] == (crc >> 8) && response[kHeaderSize + length + 1] == (crc & 0xFF);
}

std::expected<std::uint32_t, CommandError> decode_reading(std::span<const std::uint8_t> data) {
  if (data.empty()) return 0;
  if (data.size() < 4) return std::unexpected(CommandError::ShortReading);
  // For example, 0x00 0x00 0x01 0x2C gives 300; bytes past the fourth are ignored.
  return static_cast<std::uint32_t>(data[0]) << 24 | static_cast<std::uint32_t>(data[1]) << 16 |
         static_cast<std::uint32_t>(data[2]) << 8 | data[3];
}

}  // namespace brenvo_agent::hardware::sixfab
