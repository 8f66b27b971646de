#pragma once
// process_cpu_seconds_total (the system's uptime) and process_start_time_seconds
// (the machine's boot time from the "btime" line of /proc/stat).
#include <string>

#include "controller/metrics/collector.hpp"
#include "controller/metrics/families.hpp"
#include "controller/metrics/node_sources.hpp"

namespace brenvo_agent::controller::metrics {

class Process : public Collector {
 public:
  static Made<Process> create(Registry& registry, const NodeSources& sources);
  Process(FamilyHandle cpu_seconds, FamilyHandle start_time, std::string stat_path, platform::KernelStats kernel)
      : cpu_seconds_(std::move(cpu_seconds)), start_time_(std::move(start_time)), stat_path_(std::move(stat_path)),
        kernel_(std::move(kernel)) {}
  void collect() override;

 private:
  FamilyHandle cpu_seconds_;
  FamilyHandle start_time_;
  std::string stat_path_;
  platform::KernelStats kernel_;
};

}  // namespace brenvo_agent::controller::metrics
