#pragma once
// The Argon40 fan HAT, driven through its embedded script: the HAT sits at 0x1A on
// an I2C bus and takes the fan speed as a single byte, in percent, unlimited up to
// 255. A Driver is one Lua state with the script loaded and initialised; only a
// speed change touches the bus.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "lua/error.hpp"
#include "lua/periphery/devices/devices.hpp"
#include "lua/state.hpp"

namespace brenvo_agent::hardware::argon40 {

inline constexpr std::string_view kModuleName = "brenvo.hardware.argon40";
inline constexpr std::int64_t kAddress = 0x1A;

// The driver script's text, embedded at build time.
std::string_view script();

class Driver {
 public:
  // A fresh state with `periphery` from `devices`, `script` loaded as the module and
  // its init run with (device, addr).
  static std::expected<Driver, lua::Error> open(const lua::periphery::Devices& devices, const std::string& device,
                                                std::string_view script = argon40::script());

  // Hands the speed to the script, which writes it to the HAT.
  std::expected<void, lua::Error> set_fan_speed(std::uint8_t speed_pct);

 private:
  explicit Driver(lua::State state) : state_(std::move(state)) {}

  lua::State state_;
};

}  // namespace brenvo_agent::hardware::argon40
