/*
 * Registers the nine Sixfab gauges from a table. Each row names the SixfabGauges member it fills,
 * the metric name and help, and whether the gauge carries a sensor label. create walks the rows in
 * order. It returns the registry's error at the first failure, so it never gives back a partly
 * filled set.
 */
#include "controller/hardware/sixfab/sixfab_gauges.hpp"

#include <string>
#include <vector>

namespace brenvo_agent::controller::hardware::sixfab {
namespace {

using controller::metrics::MetricKind;

// A pointer to a SixfabGauges member lets one loop fill any of the nine fields.
struct GaugeRow {
  FamilyHandle SixfabGauges::*handle;
  const char* name;
  const char* help;
  bool by_sensor;
};

// Table order is registration order. Four rows are labelled: current, power, temp_celsius and
// voltage. The other five have no labels, and sixfab_metrics relies on this when it sets a gauge
// with or without a sensor.
constexpr GaugeRow kGauges[] = {
    {&SixfabGauges::battery_health, "node_hwmon_sixfab_battery_health",
     "Sixfab UPS HAT hardware monitor for battery health (percentage)", false},
    {&SixfabGauges::battery_level, "node_hwmon_sixfab_battery_level",
     "Sixfab UPS HAT hardware monitor for battery level (charge state percentage)", false},
    {&SixfabGauges::current, "node_hwmon_sixfab_current", "Sixfab UPS HAT hardware monitor for current (amps)", true},
    {&SixfabGauges::fan_health, "node_hwmon_sixfab_fan_health", "Sixfab UPS HAT hardware monitor for fan health", false},
    {&SixfabGauges::fan_speed, "node_hwmon_sixfab_fan_speed", "Sixfab UPS HAT hardware monitor for fan speed", false},
    {&SixfabGauges::power, "node_hwmon_sixfab_power", "Sixfab UPS HAT hardware monitor for power (watts)", true},
    {&SixfabGauges::temp_celsius, "node_hwmon_sixfab_temp_celsius",
     "Sixfab UPS HAT hardware monitor for temperature (celsius)", true},
    {&SixfabGauges::voltage, "node_hwmon_sixfab_voltage", "Sixfab UPS HAT hardware monitor for voltage (volts)", true},
    {&SixfabGauges::working_mode, "node_hwmon_sixfab_working_mode",
     "Sixfab UPS HAT working mode (1=charging, 2=fully charged, 3=battery-powered)", false},
};

}  // namespace

std::expected<SixfabGauges, controller::metrics::RegistryError> SixfabGauges::create(
    controller::metrics::Registry& registry) {
  SixfabGauges gauges;
  for (const auto& row : kGauges) {
    // A labelled gauge gets the single label "sensor"; an unlabelled one gets an empty list.
    auto labels = row.by_sensor ? std::vector<std::string>{"sensor"} : std::vector<std::string>{};
    auto family = controller::metrics::add_family(registry, row.name, row.help, MetricKind::Gauge, std::move(labels));
    // Returns the registry's error, and the partly filled `gauges` is discarded.
    if (!family) return std::unexpected(family.error());
    // For example, the row holding &SixfabGauges::current writes the new family into
    // gauges.current.
    gauges.*row.handle = std::move(*family);
  }
  return gauges;
}

}  // namespace brenvo_agent::controller::hardware::sixfab
