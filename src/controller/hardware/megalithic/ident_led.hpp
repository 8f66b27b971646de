#pragma once
// run_ident_led: every tick sets the chassis identify LED from the configuration's
// indicator_led, through a Lua state of its own that is dropped at the end of the
// update. The LED is written on every tick, changed or not.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "configdb/config_db.hpp"
#include "lua/error.hpp"
#include "lua/periphery/devices/devices.hpp"

namespace brenvo_agent::controller::hardware::megalithic {

inline constexpr const char* kIdentLedTarget = "brenvo_agent::controller::hardware::megalithic::ident_led";

// Blinking (0) and lit (1) are on, a blinking LED lighting steadily; absent, off
// (2) and every value outside the enum are off.
bool ident_led_on(std::optional<std::int32_t> indicator_led);

// One complete update on the chip at `chip_path`: fails when the driver cannot be
// prepared (a missing chip or line); a failed write is logged here and is no
// failure of the update.
std::expected<void, lua::Error> ident_led(const lua::periphery::Devices& devices, const std::string& chip_path,
                                          std::optional<std::int32_t> indicator_led);

// One tick: nothing without a current configuration or for another chassis.
void run_ident_led_tick(configdb::ConfigDb& config_db, const lua::periphery::Devices& devices,
                        const std::string& chip_path);

}  // namespace brenvo_agent::controller::hardware::megalithic
