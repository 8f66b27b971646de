#pragma once
// The nine node_hwmon_sixfab_ gauges. The four with a label have the one label
// `sensor` ("battery", "input" or "system"); node_hwmon_sixfab_working_mode is never
// set and reads 0.
#include <expected>

#include "controller/metrics/families.hpp"

namespace brenvo_agent::controller::hardware::sixfab {

using controller::metrics::FamilyHandle;

struct SixfabGauges {
  FamilyHandle battery_health;
  FamilyHandle battery_level;
  FamilyHandle current;
  FamilyHandle fan_health;
  FamilyHandle fan_speed;
  FamilyHandle power;
  FamilyHandle temp_celsius;
  FamilyHandle voltage;
  FamilyHandle working_mode;

  // Makes and registers the gauges in the order above; the first name already
  // taken stops it with the registry's error.
  static std::expected<SixfabGauges, controller::metrics::RegistryError> create(controller::metrics::Registry& registry);
};

}  // namespace brenvo_agent::controller::hardware::sixfab
