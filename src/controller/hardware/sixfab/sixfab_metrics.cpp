/*
 * Collects Sixfab UPS HAT readings. create registers the gauges and builds a switched-off
 * collector with a bus taken from the environment. While the flag is set, collect opens the bus
 * once and sends each of the fifteen table commands in order. It decodes each reply to a number,
 * divides it by the row's divisor and sets the row's gauge, labelled with its sensor when there is
 * one. A failed command or decode skips only that row, silently.
 */
#include "controller/hardware/sixfab/sixfab_metrics.hpp"

#include <chrono>
#include <string_view>

#include "hardware/sixfab/command.hpp"
#include "hardware/sixfab/commands.hpp"
#include "hardware/sixfab/frame.hpp"
#include "log/log.hpp"

namespace brenvo_agent::controller::hardware::sixfab {
namespace {

namespace hat = ::brenvo_agent::hardware::sixfab;
namespace codes = ::brenvo_agent::hardware::sixfab::commands;

constexpr std::chrono::milliseconds kReadingDelay{10};
constexpr std::size_t kReadingSize = 11;  // header, four data bytes, CRC

// One HAT reading: the command byte to send, the gauge it fills, the sensor label, and how to
// scale and log the value.
struct Row {
  std::uint8_t command;
  FamilyHandle SixfabGauges::*gauge;
  std::string_view sensor;  // empty for an unlabelled gauge
  std::uint32_t divisor;    // 1: the reading as it is, logged as a whole number
  std::string_view text;
  std::string_view unit;
};

// Several rows share one gauge and differ only by sensor. For example, current is filled for
// battery, input and system, and temp_celsius for battery and input. A row's sensor must be empty
// exactly when its gauge was registered without labels.
constexpr Row kRows[] = {
    {codes::kBatteryCurrent, &SixfabGauges::current, "battery", 1000, "Battery current: ", ""},
    {codes::kBatteryHealth, &SixfabGauges::battery_health, "", 1, "Battery health: ", ""},
    {codes::kBatteryLevel, &SixfabGauges::battery_level, "", 1, "Battery level: ", ""},
    {codes::kBatteryPower, &SixfabGauges::power, "battery", 1000, "Battery power: ", ""},
    {codes::kBatteryTemperature, &SixfabGauges::temp_celsius, "battery", 100, "Battery temp: ", "°C"},
    {codes::kBatteryVoltage, &SixfabGauges::voltage, "battery", 1000, "Battery voltage: ", ""},
    {codes::kFanHealth, &SixfabGauges::fan_health, "", 1, "Fan health: ", ""},
    {codes::kFanSpeed, &SixfabGauges::fan_speed, "", 1, "Fan speed (rpm): ", ""},
    {codes::kInputCurrent, &SixfabGauges::current, "input", 1000, "Input current: ", ""},
    {codes::kInputPower, &SixfabGauges::power, "input", 1000, "Input power: ", ""},
    {codes::kInputTemperature, &SixfabGauges::temp_celsius, "input", 100, "Input temp: ", "°C"},
    {codes::kInputVoltage, &SixfabGauges::voltage, "input", 1000, "Input voltage: ", ""},
    {codes::kSystemCurrent, &SixfabGauges::current, "system", 1000, "System current: ", ""},
    {codes::kSystemPower, &SixfabGauges::power, "system", 1000, "System power: ", ""},
    {codes::kSystemVoltage, &SixfabGauges::voltage, "system", 1000, "System voltage: ", ""},
};

void set_gauge(const FamilyHandle& gauge, std::string_view sensor, double value) {
  // An empty sensor means the gauge was registered without labels, so no label value is passed.
  if (sensor.empty()) {
    gauge->set(value);
  } else {
    gauge->set({sensor}, value);
  }
}

void collect_row(const hat::Device& device, const SixfabGauges& gauges, const Row& row) {
  // Each reading uses the same 10 ms delay and expects an 11-byte reply.
  auto data = hat::perform_command(device, row.command, kReadingDelay, kReadingSize);
  // A failed command or an undecodable reply returns without logging, so the gauge keeps its
  // previous value.
  if (!data) return;
  auto reading = hat::decode_reading(*data);
  if (!reading) return;
  const FamilyHandle& gauge = gauges.*row.gauge;
  // With divisor 1 the raw reading is logged as it was decoded, for example "Fan speed (rpm):
  // 3200", and is converted to double only for the gauge.
  if (row.divisor == 1) {
    set_gauge(gauge, row.sensor, static_cast<double>(*reading));
    log::debug(kMetricsTarget, "{}{}{}", row.text, *reading, row.unit);
    return;
  }
  // Scaled in double precision. For example, a voltage reading of 4987 with divisor 1000 gives
  // 4.987, and a temperature of 2534 with divisor 100 gives 25.34.
  const double value = static_cast<double>(*reading) / row.divisor;
  set_gauge(gauge, row.sensor, value);
  log::debug(kMetricsTarget, "{}{}{}", row.text, value, row.unit);
}

}  // namespace

std::expected<std::shared_ptr<SixfabMetrics>, controller::metrics::RegistryError> SixfabMetrics::create(
    controller::metrics::Registry& registry, const platform::AgentEnv& env) {
  auto gauges = SixfabGauges::create(registry);
  if (!gauges) return std::unexpected(gauges.error());
  // The new collector starts with its flag false, from the member initialiser, until the toggle
  // task sets it.
  return std::make_shared<SixfabMetrics>(std::move(*gauges), HatBus::from(env));
}

void SixfabMetrics::collect() {
  // The flag is read once per collection, so clearing it midway does not stop the rows already
  // under way.
  if (!enabled_->load()) return;
  auto device = bus_.open();
  // If the bus cannot be opened, the collection ends with no log and every gauge keeps its value.
  if (!device) return;
  log::trace(kMetricsTarget, "collect()");
  // A single open device serves all fifteen rows and is released when `device` leaves scope.
  for (const auto& row : kRows) collect_row(*device, gauges_, row);
}

}  // namespace brenvo_agent::controller::hardware::sixfab
