#pragma once
// The nine node_hwmon_bitscope_ gauges that the blade controller's readings are
// published in. They exist on every device; node_hwmon_bitscope_meter_temp is
// never set, so it always reads 0.
#include <expected>
#include <memory>

#include "metrics/family.hpp"
#include "metrics/registry.hpp"

namespace brenvo_agent::controller::hardware::bitscope::metrics {

struct BitScopeGauges {
  using Gauge = std::shared_ptr<::brenvo_agent::metrics::Family>;

  Gauge fanspeed;
  Gauge meter_ground;
  Gauge meter_nodecurrent;
  Gauge powerstate;
  Gauge meter_rawcurrent;
  Gauge meter_rawvoltage;
  Gauge status;
  Gauge meter_temp;
  Gauge meter_vref;

  // Creates and registers the gauges in that order; the first failed
  // registration is returned, the gauges before it stay registered.
  static std::expected<BitScopeGauges, ::brenvo_agent::metrics::RegistryError> create(
      ::brenvo_agent::metrics::Registry& registry);
};

}  // namespace brenvo_agent::controller::hardware::bitscope::metrics
