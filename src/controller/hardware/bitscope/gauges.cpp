/*
 * Registers the nine BitScope gauges from one table, each entry naming the member to fill, the
 * metric name and its help text. create walks the table in order and stops at the first
 * registration error.
 */
#include "controller/hardware/bitscope/gauges.hpp"

namespace brenvo_agent::controller::hardware::bitscope::metrics {
namespace {

using ::brenvo_agent::metrics::MetricKind;
using ::brenvo_agent::metrics::RegistryError;

struct GaugeSpec {
  // A pointer to a member of BitScopeGauges, so one loop fills any of the nine fields through
  // gauges.*slot.
  BitScopeGauges::Gauge BitScopeGauges::*slot;
  const char* name;
  const char* help;
};

// Registration order.
constexpr GaugeSpec kGauges[] = {
    {&BitScopeGauges::fanspeed, "node_hwmon_bitscope_fanspeed", "BitScope node fan speed as calculated"},
    {&BitScopeGauges::meter_ground, "node_hwmon_bitscope_meter_ground", "BitScope ground VDD (volts)"},
    {&BitScopeGauges::meter_nodecurrent, "node_hwmon_bitscope_meter_nodecurrent",
     "BitScope node current draw (amps)"},
    {&BitScopeGauges::powerstate, "node_hwmon_bitscope_powerstate",
     "BitScope node power state (0=OFF, 1=ENABLED, 2=DISABLED)"},
    {&BitScopeGauges::meter_rawcurrent, "node_hwmon_bitscope_meter_rawcurrent", "BitScope raw current (amps)"},
    {&BitScopeGauges::meter_rawvoltage, "node_hwmon_bitscope_meter_rawvoltage", "BitScope raw voltage"},
    {&BitScopeGauges::status, "node_hwmon_bitscope_status", "BitScope node status (0=master, 255=slave)"},
    // Never set: the controller reports no temperature.
    {&BitScopeGauges::meter_temp, "node_hwmon_bitscope_meter_temp", "BitScope node current draw (celsius)"},
    {&BitScopeGauges::meter_vref, "node_hwmon_bitscope_meter_vref", "BitScope voltage reference (volts)"},
};

}  // namespace

std::expected<BitScopeGauges, RegistryError> BitScopeGauges::create(::brenvo_agent::metrics::Registry& registry) {
  BitScopeGauges gauges;
  for (const auto& entry : kGauges) {
    auto gauge = ::brenvo_agent::metrics::add_family(registry, entry.name, entry.help, MetricKind::Gauge);
    if (!gauge) return std::unexpected(gauge.error());
    // Each registered family moves into its slot, so a field without a table entry would stay a
    // null pointer.
    gauges.*entry.slot = std::move(*gauge);
  }
  return gauges;
}

}  // namespace brenvo_agent::controller::hardware::bitscope::metrics
