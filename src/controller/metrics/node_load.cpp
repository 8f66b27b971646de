/*
 * Registers the three load-average gauges and, on every collection, copies the kernel's three load
 * averages into them.
 */
#include "controller/metrics/node_load.hpp"

namespace brenvo_agent::controller::metrics {

Made<NodeLoad> NodeLoad::create(Registry& registry, const NodeSources& sources) {
  const std::pair<const char*, const char*> table[] = {
      {"node_load1", "1m load average"}, {"node_load5", "5m load average"}, {"node_load15", "15m load average"}};
  std::array<FamilyHandle, 3> loads;
  // The table order fixes index 0, 1 and 2 as the 1, 5 and 15 minute gauges, so load_averages must
  // give its samples in that same order.
  for (size_t i = 0; i < loads.size(); ++i) {
    auto family = add_family(registry, table[i].first, table[i].second, MetricKind::Gauge);
    if (!family) return std::unexpected(family.error());
    loads[i] = std::move(*family);
  }
  return std::make_shared<NodeLoad>(std::move(loads), sources.kernel);
}

void NodeLoad::collect() {
  auto samples = kernel_.load_averages();
  // When the kernel gives no reading, nothing is set.
  if (!samples) return;
  for (size_t i = 0; i < loads_.size(); ++i) loads_[i]->set((*samples)[i]);
}

}  // namespace brenvo_agent::controller::metrics
