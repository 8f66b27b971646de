/*
 * Starts the Megalithic chassis tasks: the chassis fan loop, then the identify LED task. Both run
 * on the fast-loop period with kLuaTask thread options.
 */
#include "controller/hardware/megalithic/megalithic_controller.hpp"

#include "controller/hardware/fan_task.hpp"
#include "controller/hardware/megalithic/chassis_fan.hpp"
#include "controller/hardware/megalithic/ident_led.hpp"
#include "controller/lua_task.hpp"
#include "log/log.hpp"

namespace brenvo_agent::controller::hardware::megalithic {

// clock_ and threads_ are references to objects owned by `env`, so those objects must outlive the
// controller and its tasks.
MegalithicController::MegalithicController(const platform::AgentEnv& env, std::shared_ptr<configdb::ConfigDb> config_db)
    : config_db_(std::move(config_db)),
      devices_(lua::periphery::Devices::on(env.devices, env.paths)),
      chip_((env.paths.dev / "gpio0").string()),
      sys_(env.paths.sys),
      period_(env.periods.fast_loop),
      clock_(*env.clock),
      threads_(*env.threads) {}

std::expected<void, util::BoxedError> MegalithicController::start() {
  log::trace(kLogTarget, "start()");
  spawn_fan_loop(chassis_fan_loop(), config_db_,
                 {.sys = sys_, .period = period_, .clock = clock_, .threads = threads_, .thread = kLuaTask});
  spawn_periodic(
      kIdentLedTarget, period_,
      [config_db = config_db_, devices = devices_, chip = chip_] { run_ident_led_tick(*config_db, devices, chip); },
      clock_, threads_, kLuaTask);
  return {};
}

}  // namespace brenvo_agent::controller::hardware::megalithic
