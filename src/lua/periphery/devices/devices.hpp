#pragma once
// Where the periphery classes of one Lua state reach their devices: the calls for
// GPIO chips and I2C buses, and the sysfs LED class directory. Kept in the state's
// registry by periphery::preload.
#include <filesystem>
#include <lua.hpp>
#include <memory>

#include "platform/device_io.hpp"
#include "platform/paths.hpp"

namespace brenvo_agent::lua::periphery {

struct Devices {
  std::shared_ptr<platform::DeviceIo> io;
  std::filesystem::path led_root = "/sys/class/leds";

  static Devices system();
  // Device calls through `io`, with the LED class directory under `paths.sys`.
  static Devices on(std::shared_ptr<platform::DeviceIo> io, const platform::Paths& paths);
};

// Raises on failure; run it inside protect().
void store_devices(lua_State* L, const Devices& devices);

// The devices stored in this state, or the system's when none were.
const Devices& devices_of(lua_State* L);

}  // namespace brenvo_agent::lua::periphery
