#pragma once
// The Megalithic chassis identify LED, driven through the embedded script: an
// output line on a GPIO chip. A Driver is one Lua state with the script loaded and
// initialised, which holds the chip open until the driver is dropped.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "lua/error.hpp"
#include "lua/periphery/devices/devices.hpp"
#include "lua/state.hpp"

namespace brenvo_agent::hardware::megalithic {

inline constexpr std::string_view kModuleName = "brenvo.hardware.megalithic";
inline constexpr std::int64_t kIdentLedLine = 12;
inline constexpr std::string_view kIdentLedDirection = "out";

// The driver script's text, embedded at build time.
std::string_view script();

class Driver {
 public:
  // A fresh state with `periphery` from `devices`, the script loaded as the module
  // and its init run with (ident_led_device, ident_led_line, ident_led_direction),
  // which opens the chip and fails when it or the line does not exist.
  static std::expected<Driver, lua::Error> open(const lua::periphery::Devices& devices,
                                                const std::string& ident_led_device);

  // Writes the LED's line: 1 for on, 0 for off.
  std::expected<void, lua::Error> set_ident_led(bool on);

 private:
  explicit Driver(lua::State state) : state_(std::move(state)) {}

  lua::State state_;
};

}  // namespace brenvo_agent::hardware::megalithic
