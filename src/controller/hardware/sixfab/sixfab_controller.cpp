/*
 * Starts the Sixfab controller's two tasks: the metrics toggle, then the HAT fan loop. Each task
 * captures shared pointers or copies, never the controller itself.
 */
#include "controller/hardware/sixfab/sixfab_controller.hpp"

#include "controller/hardware/fan_task.hpp"
#include "controller/hardware/sixfab/fan_hand_over.hpp"
#include "controller/hardware/sixfab/metrics_toggle.hpp"
#include "log/log.hpp"

namespace brenvo_agent::controller::hardware::sixfab {

SixfabController::SixfabController(std::shared_ptr<configdb::ConfigDb> config_db,
                                   std::shared_ptr<std::atomic<bool>> enabled, const platform::AgentEnv& env)
    : config_db_(std::move(config_db)),
      enabled_(std::move(enabled)),
      bus_(HatBus::from(env)),
      sys_(env.paths.sys),
      toggle_period_(env.periods.metrics_toggle),
      fan_period_(env.periods.fast_loop),
      clock_(*env.clock),
      threads_(*env.threads) {}

std::expected<void, util::BoxedError> SixfabController::start() {
  log::trace(kTarget, "start()");
  // The toggle task runs on its own period with default thread options.
  spawn_periodic(
      kTarget, toggle_period_, [config_db = config_db_, enabled = enabled_] { toggle_metrics(*config_db, *enabled); },
      clock_, threads_);
  // The fan loop gets a copy of bus_, the fast-loop period and default thread options.
  spawn_fan_loop(sixfab_fan_loop(bus_), config_db_,
                 {.sys = sys_, .period = fan_period_, .clock = clock_, .threads = threads_});
  return {};
}

}  // namespace brenvo_agent::controller::hardware::sixfab
