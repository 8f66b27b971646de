#pragma once
// node_network_{receive,transmit}_{bytes,packets,errs}_total{device}: the
// statistics files under /sys/class/net of every interface that getifaddrs
// lists, in name order; an interface with a file that cannot be read is skipped.
#include <array>
#include <string>

#include "controller/metrics/collector.hpp"
#include "controller/metrics/families.hpp"
#include "controller/metrics/node_sources.hpp"

namespace brenvo_agent::controller::metrics {

class NodeNetwork : public Collector {
 public:
  // rx_bytes, tx_bytes, rx_packets, tx_packets, rx_errors, tx_errors
  using Families = std::array<FamilyHandle, 6>;
  static Made<NodeNetwork> create(Registry& registry, const NodeSources& sources);
  NodeNetwork(Families families, std::string net_dir, platform::KernelStats kernel)
      : families_(std::move(families)), net_dir_(std::move(net_dir)), kernel_(std::move(kernel)) {}
  void collect() override;

 private:
  Families families_;
  std::string net_dir_;  // ends in "/"
  platform::KernelStats kernel_;
};

}  // namespace brenvo_agent::controller::metrics
