/*
 * Builds the Megalithic Driver. open makes a script state, loads the embedded script as the module
 * and runs its init with the LED device, line and direction. Only after all of these succeed is
 * the state moved into a Driver. If any step fails, its error is returned and the half-built state
 * is dropped. set_ident_led forwards one boolean to the script's function of that name.
 */
#include "hardware/megalithic/megalithic.hpp"

#include <vector>

#include "hardware/script_host.hpp"
#include "log/log.hpp"

namespace brenvo_agent::hardware::megalithic {

extern const std::string_view megalithic_script;

namespace {

constexpr const char* kTarget = "brenvo_agent::hardware::megalithic";

}  // namespace

std::string_view script() { return megalithic_script; }

std::expected<Driver, lua::Error> Driver::open(const lua::periphery::Devices& devices,
                                               const std::string& ident_led_device) {
  auto state = new_script_state(devices);
  if (!state) return std::unexpected(state.error());
  lua_State* L = state->get();
  if (auto loaded = load_script_module(L, kModuleName, script()); !loaded) return std::unexpected(loaded.error());
  // The direction is copied into a std::string because ScriptParam holds text only as std::string.
  const std::vector<ScriptParam> params{{"ident_led_device", ident_led_device},
                                        {"ident_led_line", kIdentLedLine},
                                        {"ident_led_direction", std::string(kIdentLedDirection)}};
  if (auto initialised = init_script_module(L, kModuleName, params); !initialised) {
    return std::unexpected(initialised.error());
  }
  return Driver(std::move(*state));
}

std::expected<void, lua::Error> Driver::set_ident_led(bool on) {
  log::trace(kTarget, "set_ident_led({})", on);
  const std::vector<ScriptArg> args{on};
  return call_script_function(state_.get(), kModuleName, "set_ident_led", args);
}

}  // namespace brenvo_agent::hardware::megalithic
