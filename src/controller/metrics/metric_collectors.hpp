#pragma once
// The eleven collectors every capture runs, one after the other, in a fixed order:
// BitScope, cpu_stats, node_cpu, node_disk, node_filesystem, node_hwmon,
// node_load, node_memory, node_network, process, Sixfab. Built once per process
// and shared by every capture task. The two hardware slots stay empty where no
// such collector is given.
#include <array>
#include <expected>
#include <memory>

#include "controller/metrics/collector.hpp"
#include "controller/metrics/families.hpp"
#include "controller/metrics/node_sources.hpp"

namespace brenvo_agent::controller::metrics {

struct MetricCollectors {
  std::array<std::shared_ptr<Collector>, 11> in_order;

  // Makes the nine node collectors, registering their families in table order;
  // the first failed registration is returned and nothing after it is made.
  static std::expected<MetricCollectors, RegistryError> create(Registry& registry, const NodeSources& sources,
                                                               std::shared_ptr<Collector> bitscope,
                                                               std::shared_ptr<Collector> sixfab);
  void collect_all() const;
};

}  // namespace brenvo_agent::controller::metrics
