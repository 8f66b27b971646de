/*
 * Runs the HAT's two kinds of exchange with retries. Each attempt function holds the bus lock for
 * one request and its response only, so perform_command's pause between attempts runs with the
 * lock released. perform_command retries a reading up to ten times; send_command retries a setting
 * once. request_frame builds the bytes, and read_response or read_reply reads them back.
 */
#include "hardware/sixfab/command.hpp"

#include "hardware/sixfab/frame.hpp"
#include "hardware/sixfab/response.hpp"
#include "platform/i2c_device.hpp"

namespace brenvo_agent::hardware::sixfab {
namespace {

using std::chrono::milliseconds;

constexpr int kReadingAttempts = 10;
constexpr int kSettingAttempts = 2;
constexpr milliseconds kReplyDelay{10};
constexpr milliseconds kRetryPause{100};
constexpr std::uint8_t kBlockCommand = 0x01;

std::expected<std::vector<std::uint8_t>, CommandError> attempt_reading(const Device& device,
                                                                        std::span<const std::uint8_t> request,
                                                                        milliseconds delay, std::size_t count) {
  const auto bus = device.lock_bus();
  // The 7-byte frame goes out as the data of an SMBus block write to command 0x01.
  if (!platform::smbus_block_write(device.fd(), kBlockCommand, request)) {
    return std::unexpected(CommandError::SendingFailed);
  }
  device.wait(delay);
  // The bus lock is still held here and is released only when this returns, after the response's
  // last byte.
  return read_response(device.fd(), count);
}

std::expected<std::uint8_t, CommandError> attempt_setting(const Device& device, std::span<const std::uint8_t> request) {
  const auto bus = device.lock_bus();
  auto written = device.fd().write(request);
  // A short write fails like a failed one: the count must equal the 8-byte setting frame's size.
  if (!written || *written != request.size()) return std::unexpected(CommandError::SendingFailed);
  device.wait(kReplyDelay);
  auto reply = read_reply(device.fd());
  if (!reply) return std::unexpected(reply.error());
  return check_reply(*reply);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, CommandError> perform_command(const Device& device, std::uint8_t command,
                                                                        milliseconds delay, std::size_t count) {
  const auto request = request_frame(command);
  bool any_write_failed = false;
  for (int attempt = 0; attempt < kReadingAttempts; ++attempt) {
    auto data = attempt_reading(device, request, delay, count);
    if (data) return data;
    // A failed write is retried at once. Only a bad response waits kRetryPause, which runs outside
    // the lock.
    if (data.error() == CommandError::SendingFailed) {
      any_write_failed = true;
      continue;
    }
    device.wait(kRetryPause);
  }
  // For example, nine bad responses and one failed write give SendingFailed; ten bad responses
  // give PerformingFailed.
  return std::unexpected(any_write_failed ? CommandError::SendingFailed : CommandError::PerformingFailed);
}

std::expected<std::uint8_t, CommandError> send_command(const Device& device, std::uint8_t command,
                                                       std::uint8_t data) {
  const auto request = request_frame(command, data);
  // Starting as an error lets the loop run at least once. It stops at the first success; otherwise
  // the last attempt's error stands.
  std::expected<std::uint8_t, CommandError> status = std::unexpected(CommandError::SendingFailed);
  for (int attempt = 0; attempt < kSettingAttempts && !status; ++attempt) status = attempt_setting(device, request);
  return status;
}

}  // namespace brenvo_agent::hardware::sixfab
