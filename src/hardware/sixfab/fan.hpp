#pragma once
// The HAT's fan settings. Speeds are percent of full speed; nothing here limits
// them to 100.
#include <cstdint>
#include <expected>

#include "hardware/sixfab/device.hpp"
#include "hardware/sixfab/error.hpp"

namespace brenvo_agent::hardware::sixfab {

inline constexpr std::uint8_t kFanOn = 1;
inline constexpr std::uint8_t kFanOff = 2;

// Logs "set_fan_mode(<mode>%)" at trace, sends the mode and logs the status at debug.
std::expected<void, CommandError> set_fan_mode(const Device& device, std::uint8_t mode);

// Logs "set_fan_speed(<speed>%)" at trace, sends the speed and logs the status at debug.
std::expected<void, CommandError> set_fan_speed(const Device& device, std::uint8_t speed);

}  // namespace brenvo_agent::hardware::sixfab
