/*
 * Opens the Argon40 fan driver on a Lua thread and hands it to a spawned fan loop that sets the
 * fan speed from the configuration. The loop is spawned only after the driver opened; a shared
 * pointer held by the loop's hand-over keeps the driver alive.
 */
#include "controller/hardware/argon40/argon40_controller.hpp"

#include <optional>

#include "controller/hardware/argon40/argon40_fan.hpp"
#include "controller/hardware/fan_task.hpp"
#include "controller/lua_task.hpp"
#include "log/log.hpp"

namespace brenvo_agent::controller::hardware::argon40 {

using brenvo_agent::hardware::argon40::Driver;

Argon40Controller::Argon40Controller(const platform::AgentEnv& env, std::shared_ptr<configdb::ConfigDb> config_db,
                                     std::string_view script)
    : config_db_(std::move(config_db)),
      devices_(lua::periphery::Devices::on(env.devices, env.paths)),
      bus_((env.paths.dev / "i2c-1").string()),
      sys_(env.paths.sys),
      period_(env.periods.fast_loop),
      clock_(*env.clock),
      threads_(*env.threads),
      script_(script) {}

std::expected<void, util::BoxedError> Argon40Controller::start() {
  log::trace(kLogTarget, "start()");
  std::optional<std::expected<Driver, lua::Error>> opened;
  // The code reads `opened` right after this, so it relies on the lambda having run when
  // run_on_lua_thread reports success.
  if (auto ran = run_on_lua_thread(threads_, [&] { opened = Driver::open(devices_, bus_, script_); }); !ran) {
    return std::unexpected(ran.error());
  }
  auto& driver = *opened;
  if (!driver) return std::unexpected(util::BoxedError::from_text(driver.error().message()));
  // The driver moves into a shared pointer because the hand-over closure, copied into the loop,
  // must own it for as long as the loop runs.
  spawn_fan_loop(argon40_fan_loop(std::make_shared<Driver>(std::move(*driver))), config_db_,
                 {.sys = sys_, .period = period_, .clock = clock_, .threads = threads_, .thread = kLuaTask});
  return {};
}

}  // namespace brenvo_agent::controller::hardware::argon40
