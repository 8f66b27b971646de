#pragma once
// The HAT's command codes. Readings answer with an unsigned 32-bit number; the two
// fan settings take one data byte and answer with a status byte.
#include <cstdint>

namespace brenvo_agent::hardware::sixfab::commands {

inline constexpr std::uint8_t kInputTemperature = 0x01;
inline constexpr std::uint8_t kInputVoltage = 0x02;
inline constexpr std::uint8_t kInputCurrent = 0x03;
inline constexpr std::uint8_t kInputPower = 0x04;
inline constexpr std::uint8_t kSystemVoltage = 0x06;
inline constexpr std::uint8_t kSystemCurrent = 0x07;
inline constexpr std::uint8_t kSystemPower = 0x08;
inline constexpr std::uint8_t kBatteryTemperature = 0x09;
inline constexpr std::uint8_t kBatteryVoltage = 0x0A;
inline constexpr std::uint8_t kBatteryCurrent = 0x0B;
inline constexpr std::uint8_t kBatteryPower = 0x0C;
inline constexpr std::uint8_t kBatteryLevel = 0x0D;
inline constexpr std::uint8_t kBatteryHealth = 0x0E;
inline constexpr std::uint8_t kFanSpeed = 0x0F;
inline constexpr std::uint8_t kSetFanSpeed = 0x14;
inline constexpr std::uint8_t kFanHealth = 0x17;
inline constexpr std::uint8_t kSetFanMode = 0x31;

}  // namespace brenvo_agent::hardware::sixfab::commands
