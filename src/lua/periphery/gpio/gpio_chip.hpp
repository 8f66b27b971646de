#pragma once
// A GPIO character device through the v1 line-handle interface: the chip opened once,
// each line requested for one read or write and released at its end.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/device_io.hpp"

namespace brenvo_agent::lua::periphery::gpio {

struct GpioChip {
  std::shared_ptr<platform::DeviceFd> fd;
  std::string name;  // from the chip information, invalid UTF-8 replaced
  std::string label;
  std::uint32_t lines = 0;
};

// "No such file or directory (os error 2)" or "Ioctl to get chip info failed: ...".
std::expected<GpioChip, std::string> open_gpio_chip(const std::shared_ptr<platform::DeviceIo>& io,
                                                    const std::string& path);

// "in", "out", "high" and "low" to the request flags; anything else fails.
std::expected<std::uint32_t, std::string> parse_direction(const std::string& direction);

// Requests the line with `flags` and default value 0, then reads its value.
std::expected<bool, std::string> read_line(const platform::DeviceFd& chip, std::uint32_t offset, std::uint32_t flags);

// Requests the line with `flags` and default value 0, then sets `value`.
std::expected<void, std::string> write_line(const platform::DeviceFd& chip, std::uint32_t offset, std::uint32_t flags,
                                            bool value);

}  // namespace brenvo_agent::lua::periphery::gpio
