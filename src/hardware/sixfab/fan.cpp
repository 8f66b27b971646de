/*
 * Sets the HAT's fan mode or speed. Both go through send_command with one data byte. The reply's
 * status byte is logged at debug but never checked, so any status counts as success, and only a
 * failed exchange becomes an error.
 */
#include "hardware/sixfab/fan.hpp"

#include "hardware/sixfab/command.hpp"
#include "hardware/sixfab/commands.hpp"
#include "log/log.hpp"

namespace brenvo_agent::hardware::sixfab {
namespace {

constexpr const char* kTarget = "brenvo_agent::hardware::sixfab";

std::expected<void, CommandError> send_logging_status(const Device& device, std::uint8_t command,
                                                      std::uint8_t data) {
  auto status = send_command(device, command, data);
  if (!status) return std::unexpected(status.error());
  // unsigned{} makes the byte print as a number rather than as a character.
  log::debug(kTarget, "status: {}", unsigned{*status});
  return {};
}

}  // namespace

std::expected<void, CommandError> set_fan_mode(const Device& device, std::uint8_t mode) {
  log::trace(kTarget, "set_fan_mode({}%)", unsigned{mode});
  return send_logging_status(device, commands::kSetFanMode, mode);
}

std::expected<void, CommandError> set_fan_speed(const Device& device, std::uint8_t speed) {
  log::trace(kTarget, "set_fan_speed({}%)", unsigned{speed});
  return send_logging_status(device, commands::kSetFanSpeed, speed);
}

}  // namespace brenvo_agent::hardware::sixfab
