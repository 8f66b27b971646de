/*
 * Opens a driver by building a script state, loading the module and running its init with the
 * device and the HAT's address. After that, fan speeds are forwarded to the script's
 * set_fan_speed.
 */
#include "hardware/argon40/argon40.hpp"

#include <vector>

#include "hardware/script_host.hpp"
#include "log/log.hpp"

namespace brenvo_agent::hardware::argon40 {

extern const std::string_view argon40_script;

namespace {

constexpr const char* kTarget = "brenvo_agent::hardware::argon40";

}  // namespace

std::string_view script() { return argon40_script; }

std::expected<Driver, lua::Error> Driver::open(const lua::periphery::Devices& devices, const std::string& device,
                                               std::string_view script) {
  // Each step's failure is returned as it stands and no Driver is built, so a Driver from open
  // holds an initialised module.
  auto state = new_script_state(devices);
  if (!state) return std::unexpected(state.error());
  lua_State* L = state->get();
  if (auto loaded = load_script_module(L, kModuleName, script); !loaded) return std::unexpected(loaded.error());
  const std::vector<ScriptParam> params{{"device", device}, {"addr", kAddress}};
  if (auto initialised = init_script_module(L, kModuleName, params); !initialised) {
    return std::unexpected(initialised.error());
  }
  return Driver(std::move(*state));
}

std::expected<void, lua::Error> Driver::set_fan_speed(std::uint8_t speed_pct) {
  log::trace(kTarget, "set_fan_speed({}%)", unsigned{speed_pct});
  // Widened to an unsigned 64-bit script argument. Nothing here checks the range, so any value
  // from 0 to 255 passes through.
  const std::vector<ScriptArg> args{std::uint64_t{speed_pct}};
  return call_script_function(state_.get(), kModuleName, "set_fan_speed", args);
}

}  // namespace brenvo_agent::hardware::argon40
