/*
 * Fills the eleven-slot array. The two given hardware collectors go at the ends, cpu_stats goes
 * second, and the eight made collectors fill the slots from index 2, each built by its type's
 * create against the registry. A capture then runs the slots front to back on its own thread,
 * skipping the empty ones.
 */
#include "controller/metrics/metric_collectors.hpp"

#include "controller/metrics/cpu_stats.hpp"
#include "controller/metrics/node_cpu.hpp"
#include "controller/metrics/node_disk.hpp"
#include "controller/metrics/node_filesystem.hpp"
#include "controller/metrics/node_hwmon.hpp"
#include "controller/metrics/node_load.hpp"
#include "controller/metrics/node_memory.hpp"
#include "controller/metrics/node_network.hpp"
#include "controller/metrics/process.hpp"

namespace brenvo_agent::controller::metrics {
namespace {

// Gives every T::create one function-pointer type so the makers fit in one array. On failure the
// slot is left as it was.
template <typename T>
std::expected<void, RegistryError> make_into(std::shared_ptr<Collector>& slot, Registry& registry,
                                             const NodeSources& sources) {
  auto made = T::create(registry, sources);
  if (!made) return std::unexpected(made.error());
  slot = std::move(*made);
  return {};
}

}  // namespace

std::expected<MetricCollectors, RegistryError> MetricCollectors::create(Registry& registry, const NodeSources& sources,
                                                                        std::shared_ptr<Collector> bitscope,
                                                                        std::shared_ptr<Collector> sixfab) {
  MetricCollectors set;
  auto& slots = set.in_order;
  slots[0] = std::move(bitscope);
  slots[1] = std::make_shared<CpuStats>();
  using Maker = std::expected<void, RegistryError> (*)(std::shared_ptr<Collector>&, Registry&, const NodeSources&);
  // This order fixes both the slot order and the order of registration. Maker i fills slot 2 + i,
  // so Process lands in slot 9 and slot 10 is left for Sixfab.
  const Maker makers[] = {make_into<NodeCpu>,   make_into<NodeDisk>,   make_into<NodeFilesystem>,
                          make_into<NodeHwmon>, make_into<NodeLoad>,   make_into<NodeMemory>,
                          make_into<NodeNetwork>, make_into<Process>};
  for (size_t i = 0; i < std::size(makers); ++i) {
    // Returns on the first failure and drops the set under construction, so the caller never gets
    // a partly built set.
    if (auto made = makers[i](slots[2 + i], registry, sources); !made) return std::unexpected(made.error());
  }
  slots[10] = std::move(sixfab);
  return set;
}

void MetricCollectors::collect_all() const {
  for (const auto& collector : in_order) {
    // An empty slot, such as a missing BitScope or Sixfab collector, is skipped.
    if (collector) collector->collect();
  }
}

}  // namespace brenvo_agent::controller::metrics
