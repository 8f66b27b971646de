/*
 * Checks the HAT's SMBus responses as they arrive one byte at a time. read_response pulls bytes
 * and asks examine_response after each byte whether to read on, stop with an error, or return the
 * data field. read_reply takes a fixed eight-byte reply whole, and check_reply then applies the
 * same start, length and CRC rules to it.
 */
#include "hardware/sixfab/response.hpp"

#include "hardware/sixfab/frame.hpp"
#include "log/log.hpp"
#include "platform/i2c_device.hpp"

namespace brenvo_agent::hardware::sixfab {
namespace {

constexpr const char* kCommandTarget = "brenvo_agent::hardware::sixfab::command";

}  // namespace

std::expected<Progress, CommandError> examine_response(std::span<const std::uint8_t> received, std::size_t count) {
  // Only the very first byte is judged alone, so a wrong start byte is reported before any header
  // is read.
  if (received.size() == 1 && received[0] != kResponseStart) return std::unexpected(CommandError::NoStartByte);
  const bool has_header = received.size() >= kHeaderSize;
  const std::size_t length = has_header ? data_length(received) : 0;
  if (has_header && length > kMaxDataLength) return std::unexpected(CommandError::BufferOverrun);
  // The equality makes the CRC run exactly once, on the byte that completes the frame; bytes read
  // after it never recheck it.
  if (has_header && received.size() == frame_size(length) && !crc_matches(received)) {
    return std::unexpected(CommandError::CrcMismatch);
  }
  if (received.size() < count) return Progress::ReadOn;
  // Example: a header giving a frame_size of 12 with a count of 10 stops here at ten bytes, with
  // the CRC never read. A count below the header size also lands here.
  if (!has_header || frame_size(length) > count) return std::unexpected(CommandError::LengthMismatch);
  return Progress::Complete;
}

std::expected<std::vector<std::uint8_t>, CommandError> read_response(const platform::DeviceFd& fd, std::size_t count) {
  std::vector<std::uint8_t> received;
  received.reserve(count);
  for (;;) {
    auto byte = platform::smbus_receive_byte(fd);
    if (!byte) return std::unexpected(CommandError::ReadingFailed);
    received.push_back(*byte);
    auto progress = examine_response(received, count);
    if (!progress) {
      if (progress.error() == CommandError::CrcMismatch) log::error(kCommandTarget, "CRC check failed");
      return std::unexpected(progress.error());
    }
    if (*progress == Progress::Complete) {
      // Complete guarantees that the whole frame lies within received, so this slice stays in
      // bounds.
      const auto data = std::span(received).subspan(kHeaderSize, data_length(received));
      return std::vector<std::uint8_t>(data.begin(), data.end());
    }
  }
}

std::expected<Reply, CommandError> read_reply(const platform::DeviceFd& fd) {
  Reply reply{};
  for (auto& slot : reply) {
    auto byte = platform::smbus_receive_byte(fd);
    if (!byte) return std::unexpected(CommandError::ReadingFailed);
    slot = *byte;
  }
  return reply;
}

std::expected<std::uint8_t, CommandError> check_reply(const Reply& reply) {
  if (reply[0] != kResponseStart) return std::unexpected(CommandError::UnexpectedStartByte);
  const std::size_t length = data_length(reply);
  if (length > kMaxDataLength) return std::unexpected(CommandError::BufferOverrun);
  // A frame ending past the eight bytes has its CRC unread: garbled, not a success.
  if (frame_size(length) > reply.size()) return std::unexpected(CommandError::LengthMismatch);
  if (!crc_matches(reply)) return std::unexpected(CommandError::CrcMismatch);
  return reply[5];
}

}  // namespace brenvo_agent::hardware::sixfab
