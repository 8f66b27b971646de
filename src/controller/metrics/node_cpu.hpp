#pragma once
// node_cpu_seconds_total{cpu, mode}: for each CPU, by its position among the
// per-CPU lines of /proc/stat, the shares of user, system and idle time between
// two back-to-back reads of the file.
#include <array>
#include <cstdint>
#include <string>

#include "controller/metrics/collector.hpp"
#include "controller/metrics/families.hpp"
#include "controller/metrics/node_sources.hpp"

namespace brenvo_agent::controller::metrics {

// user, nice, system, idle, iowait, irq
using CpuTimes = std::array<std::uint64_t, 6>;

struct CpuShares {
  float user = 0;
  float system = 0;
  float idle = 0;
};

// Each column's increase (0 where it went down) over the total increase, in
// single precision; all 0 when nothing elapsed.
CpuShares cpu_shares(const CpuTimes& before, const CpuTimes& after);

class NodeCpu : public Collector {
 public:
  static Made<NodeCpu> create(Registry& registry, const NodeSources& sources);
  NodeCpu(FamilyHandle seconds, std::string stat_path) : seconds_(std::move(seconds)), stat_path_(std::move(stat_path)) {}
  void collect() override;

 private:
  FamilyHandle seconds_;
  std::string stat_path_;
};

}  // namespace brenvo_agent::controller::metrics
