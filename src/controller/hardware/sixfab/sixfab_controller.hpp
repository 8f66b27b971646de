#pragma once
// The Sixfab UPS HAT controller: two tasks, run_sixfab_metrics_toggle every 5 s
// (switching the Sixfab collector on and off with the configuration) and
// run_sixfab_fan every second (the shared fan speed control through the HAT's fan
// commands).
#include <atomic>
#include <chrono>
#include <memory>

#include "configdb/config_db.hpp"
#include "controller/controller.hpp"
#include "controller/hardware/sixfab/hat.hpp"
#include "platform/agent_env.hpp"

namespace brenvo_agent::controller::hardware::sixfab {

class SixfabController : public Controller {
 public:
  // `enabled` is the Sixfab collector's flag. Takes the periods, clock, threads,
  // device calls and device and /sys roots of `env`.
  SixfabController(std::shared_ptr<configdb::ConfigDb> config_db, std::shared_ptr<std::atomic<bool>> enabled,
                   const platform::AgentEnv& env);

  // Logs "start()", spawns the toggle task, then the fan task. Never fails.
  std::expected<void, util::BoxedError> start() override;

 private:
  std::shared_ptr<configdb::ConfigDb> config_db_;
  std::shared_ptr<std::atomic<bool>> enabled_;
  HatBus bus_;
  std::filesystem::path sys_;
  std::chrono::milliseconds toggle_period_;
  std::chrono::milliseconds fan_period_;
  runtime::Clock& clock_;
  runtime::ThreadFactory& threads_;
};

}  // namespace brenvo_agent::controller::hardware::sixfab
