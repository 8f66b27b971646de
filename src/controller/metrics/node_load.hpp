/*
 * NodeLoad holds the three gauge handles, with indexes 0 to 2 for 1, 5 and 15 minutes, and the
 * KernelStats it asks on each collect; create builds it with the families registered.
 */
#pragma once
// node_load1, node_load5, node_load15: the system's load averages.
#include "controller/metrics/collector.hpp"
#include "controller/metrics/families.hpp"
#include "controller/metrics/node_sources.hpp"

namespace brenvo_agent::controller::metrics {

class NodeLoad : public Collector {
 public:
  static Made<NodeLoad> create(Registry& registry, const NodeSources& sources);
  NodeLoad(std::array<FamilyHandle, 3> loads, platform::KernelStats kernel)
      : loads_(std::move(loads)), kernel_(std::move(kernel)) {}
  void collect() override;

 private:
  std::array<FamilyHandle, 3> loads_;
  platform::KernelStats kernel_;
};

}  // namespace brenvo_agent::controller::metrics
