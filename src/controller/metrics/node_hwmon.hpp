#pragma once
// node_hwmon_temp_celsius: the first thermal zone's temperature, or the first
// hardware monitor's when the zone cannot be read; millidegrees in single precision.
#include <string>

#include "controller/metrics/collector.hpp"
#include "controller/metrics/families.hpp"
#include "controller/metrics/node_sources.hpp"

namespace brenvo_agent::controller::metrics {

class NodeHwmon : public Collector {
 public:
  static Made<NodeHwmon> create(Registry& registry, const NodeSources& sources);
  NodeHwmon(FamilyHandle celsius, std::string zone_path, std::string hwmon_path)
      : celsius_(std::move(celsius)), zone_path_(std::move(zone_path)), hwmon_path_(std::move(hwmon_path)) {}
  void collect() override;

 private:
  FamilyHandle celsius_;
  std::string zone_path_;
  std::string hwmon_path_;
};

}  // namespace brenvo_agent::controller::metrics
