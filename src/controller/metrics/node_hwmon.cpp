/*
 * Reads one temperature file in millidegrees, the first thermal zone first and the first hardware
 * monitor second, and sets node_hwmon_temp_celsius in degrees.
 */
#include "controller/metrics/node_hwmon.hpp"

#include "controller/metrics/kernel_text.hpp"

namespace brenvo_agent::controller::metrics {

Made<NodeHwmon> NodeHwmon::create(Registry& registry, const NodeSources& sources) {
  auto celsius = add_family(registry, "node_hwmon_temp_celsius", "Hardware monitor for temperature", MetricKind::Gauge);
  if (!celsius) return std::unexpected(celsius.error());
  return std::make_shared<NodeHwmon>(std::move(*celsius), (sources.sys / "class/thermal/thermal_zone0/temp").string(),
                                     (sources.sys / "class/hwmon/hwmon0/temp1_input").string());
}

void NodeHwmon::collect() {
  auto& buffer = thread_buffer();
  // The hwmon file is read only when the zone file cannot be read. If the zone file reads but does
  // not parse, there is no fallback and nothing is set.
  if (!read_kernel_file(zone_path_, buffer) && !read_kernel_file(hwmon_path_, buffer)) return;
  auto millidegrees = parse_f32(trim(buffer));
  if (!millidegrees) return;
  // Divided in float; e.g. 45123 becomes 45.123.
  celsius_->set(static_cast<double>(*millidegrees / 1000.0f));
}

}  // namespace brenvo_agent::controller::metrics
