#pragma once
// The one BitScope object of the process. It is the collector that publishes the
// blade controller's readings (first in every capture), the BitScopeController
// whose only task switches that collection on and off every 5 s, and where the
// Redfish computer-system request opens the controller.
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "configdb/config_db.hpp"
#include "controller/controller.hpp"
#include "controller/hardware/bitscope/gauges.hpp"
#include "hardware/bitscope/bitscope.hpp"
#include "lua/periphery/devices/devices.hpp"
#include "metrics/collector.hpp"
#include "metrics/registry.hpp"
#include "platform/agent_env.hpp"
#include "runtime/bounded_worker.hpp"
#include "runtime/completion.hpp"

namespace brenvo_agent::controller::hardware::bitscope {

// How long a capture waits for a collection pass, which waits for the blade
// line while another user holds it (a Redfish request or a configuration change
// waiting on a silent station holds it for about 50 s).
inline constexpr std::chrono::milliseconds kBladeLineWait{1000};

class BitScopeMetrics final : public ::brenvo_agent::metrics::Collector, public Controller {
 public:
  // Registers the nine gauges in `registry`, collection off. Takes from `env` the
  // device calls, the serial line (`paths.dev`/serial0), the toggle's period, the
  // clock and the thread factory. No device is touched.
  static std::expected<std::shared_ptr<BitScopeMetrics>, ::brenvo_agent::metrics::RegistryError> create(
      const platform::AgentEnv& env, std::shared_ptr<configdb::ConfigDb> config_db,
      ::brenvo_agent::metrics::Registry& registry);

  // Logs "start()" and spawns the toggle task. Never fails.
  std::expected<void, util::BoxedError> start() override;
  // One collection pass while collection is on; nothing otherwise. Never fails.
  // The pass runs on a worker thread of its own and is awaited at most
  // kBladeLineWait (on the environment's clock): past that the capture goes on
  // without fresh blade readings, logging "Skipped the BitScope readings: the
  // blade line is busy" at debug, and the gauges keep their values until the
  // pass ends. One pass at a time: a capture that comes while a pass is still
  // going waits for that one. When the worker cannot be started the capture goes
  // on without the readings, logging "Skipped the BitScope readings: failed
  // starting a thread for the pass: " and the system's error at error.
  void collect() override;
  // The controller opened and answering, for one Redfish request; whatever the
  // configuration names and whether collection is on or not.
  std::expected<::brenvo_agent::hardware::bitscope::Driver, lua::Error> open_bmc() const;

  // One tick of the toggle task.
  void toggle_tick();
  bool enabled() const { return enabled_->load(); }
  configdb::ConfigDb& config_db() const { return *config_db_; }
  const metrics::BitScopeGauges& gauges() const { return gauges_; }

  BitScopeMetrics(const platform::AgentEnv& env, std::shared_ptr<configdb::ConfigDb> config_db,
                  metrics::BitScopeGauges gauges);

 private:
  std::shared_ptr<configdb::ConfigDb> config_db_;
  std::shared_ptr<std::atomic<bool>> enabled_ = std::make_shared<std::atomic<bool>>(false);
  metrics::BitScopeGauges gauges_;
  lua::periphery::Devices devices_;
  std::string serial_device_;
  std::chrono::milliseconds toggle_period_;
  runtime::Clock* clock_;
  runtime::ThreadFactory* threads_;
  // The pass runs the blade driver's script, so its worker has a Lua task's stack.
  runtime::BoundedWorker pass_worker_;
  std::mutex pass_mutex_;  // guards pass_
  std::optional<runtime::Completion<runtime::BoundedWorker::Done>> pass_;  // the latest pass

  // The pass in progress, or a new one.
  std::expected<runtime::Completion<runtime::BoundedWorker::Done>, util::IoError> current_pass();
};

}  // namespace brenvo_agent::controller::hardware::bitscope
