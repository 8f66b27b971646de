#pragma once
// The Sixfab collector: while its `enabled` flag is set, each collection reads
// fifteen values from the UPS HAT into the nine node_hwmon_sixfab_ gauges. It runs
// last in every capture; only the controller's toggle task writes the flag.
#include <atomic>
#include <expected>
#include <memory>

#include "controller/hardware/sixfab/hat.hpp"
#include "controller/hardware/sixfab/sixfab_gauges.hpp"
#include "controller/metrics/collector.hpp"
#include "platform/agent_env.hpp"

namespace brenvo_agent::controller::hardware::sixfab {

class SixfabMetrics : public controller::metrics::Collector {
 public:
  // Switched off, with the gauges registered in `registry`; fails with the
  // registry's error when a gauge's name is taken. The HAT is reached through the
  // device calls, device nodes and clock of `env`.
  static std::expected<std::shared_ptr<SixfabMetrics>, controller::metrics::RegistryError> create(
      controller::metrics::Registry& registry, const platform::AgentEnv& env);

  SixfabMetrics(SixfabGauges gauges, HatBus bus) : gauges_(std::move(gauges)), bus_(std::move(bus)) {}

  // Nothing while switched off or while the bus cannot be opened; a reading that
  // fails leaves its gauge as it was. Never logs a failure.
  void collect() override;

  // Shared with the controller, whose toggle task is its only writer.
  const std::shared_ptr<std::atomic<bool>>& enabled() const { return enabled_; }

 private:
  std::shared_ptr<std::atomic<bool>> enabled_ = std::make_shared<std::atomic<bool>>(false);
  SixfabGauges gauges_;
  HatBus bus_;
};

}  // namespace brenvo_agent::controller::hardware::sixfab
