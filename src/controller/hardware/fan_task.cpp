/*
 * Turns a FanLoop into a periodic task that calls run_fan_tick every period, always with the same
 * loop description, loop state, configuration database and CPU temperature reader.
 */
#include "controller/hardware/fan_task.hpp"

#include "controller/controller.hpp"
#include "platform/cpu_temperature.hpp"

namespace brenvo_agent::controller::hardware {

void spawn_fan_loop(FanLoop loop, std::shared_ptr<configdb::ConfigDb> config_db, const FanTaskEnv& env) {
  // The closure holds this by shared pointer, so the smoothing windows and the last set speed
  // carry over from one tick to the next.
  auto state = std::make_shared<FanLoopState>();
  // Copied first because the lambda below moves `loop`, and the order in which call arguments are
  // evaluated is unspecified, so loop.log_target could already be moved from.
  const std::string target = loop.log_target;
  TemperatureReader read_temperature = [sys = env.sys] { return platform::read_cpu_temperature(sys); };
  spawn_periodic(
      target, env.period,
      [loop = std::move(loop), state, config_db = std::move(config_db), read_temperature] {
        run_fan_tick(loop, *state, *config_db, read_temperature);
      },
      env.clock, env.threads, env.thread);
}

}  // namespace brenvo_agent::controller::hardware
