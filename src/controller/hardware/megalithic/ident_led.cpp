/*
 * Sets the Megalithic chassis identify LED on every tick. run_ident_led_tick loads the current
 * configuration and skips any other chassis. It maps indicator_led to on or off, and ident_led
 * opens a driver on the GPIO chip to write it. A failed write or a failed driver open is logged
 * rather than passed on out of the tick.
 */
#include "controller/hardware/megalithic/ident_led.hpp"

#include "configdb/current_config.hpp"
#include "controller/hardware/megalithic/chassis_types.hpp"
#include "hardware/megalithic/megalithic.hpp"
#include "log/log.hpp"
#include "proto/messages.hpp"

namespace brenvo_agent::controller::hardware::megalithic {
namespace {

namespace v1 = brenvo::agent::v1;

// Checks has_indicator_led so that an unset field gives nullopt, not the enum's default 0, which
// is blinking and would light the LED.
std::optional<std::int32_t> indicator_led_of(const v1::Config& config) {
  if (!config.has_indicator_led()) return std::nullopt;
  return static_cast<std::int32_t>(config.indicator_led());
}

}  // namespace

bool ident_led_on(std::optional<std::int32_t> indicator_led) {
  // Comparing an empty optional with a value is false, so a missing setting turns the LED off.
  return indicator_led == v1::IledBlinking || indicator_led == v1::IledLit;
}

std::expected<void, lua::Error> ident_led(const lua::periphery::Devices& devices, const std::string& chip_path,
                                          std::optional<std::int32_t> indicator_led) {
  // A fresh driver is opened for each update; if it cannot be opened, the error is returned and
  // nothing is written.
  auto driver = brenvo_agent::hardware::megalithic::Driver::open(devices, chip_path);
  if (!driver) return std::unexpected(driver.error());
  const bool on = ident_led_on(indicator_led);
  // A failed write is only logged, so the caller still sees success.
  if (auto set = driver->set_ident_led(on); !set) {
    log::error(kIdentLedTarget, "Failed setting indicator LED {}: {}", on ? "on" : "off", set.error().text);
  }
  return {};
}

void run_ident_led_tick(configdb::ConfigDb& config_db, const lua::periphery::Devices& devices,
                        const std::string& chip_path) {
  auto config = configdb::current_config_or_none(config_db, kIdentLedTarget, configdb::ErrorForm::Text);
  if (!config) return;
  // The chassis type must match exactly; any other chassis leaves the LED untouched.
  if (!is_megalithic_chassis(config->chassis_type_id())) return;
  if (auto updated = ident_led(devices, chip_path, indicator_led_of(*config)); !updated) {
    log::error(kIdentLedTarget, "Failed setting ident LED: {}", updated.error().text);
  }
}

}  // namespace brenvo_agent::controller::hardware::megalithic
