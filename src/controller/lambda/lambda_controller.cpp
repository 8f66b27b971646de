/*
 * Builds a Scheduler over the configuration database and env's paths, devices and threads, then
 * starts a periodic task that calls its tick once per reconcile period.
 */
#include "controller/lambda/lambda_controller.hpp"

#include "log/log.hpp"

namespace brenvo_agent::controller::lambda {
namespace {

constexpr const char* kTarget = "brenvo_agent::controller::lambda";

}  // namespace

LambdaController::LambdaController(std::shared_ptr<configdb::ConfigDb> config_db, const platform::AgentEnv& env)
    : scheduler_(std::make_shared<Scheduler>(std::move(config_db), env.paths,
                                           lua::periphery::Devices::on(env.devices, env.paths), *env.threads)),
      period_(env.periods.reconcile),
      clock_(*env.clock),
      threads_(*env.threads) {}

std::expected<void, util::BoxedError> LambdaController::start() {
  log::trace(kTarget, "start()");
  // The lambda copies the shared_ptr, so the scheduler stays alive for as long as the periodic
  // task holds the lambda.
  spawn_periodic(
      kTarget, period_, [scheduler = scheduler_] { scheduler->tick(); }, clock_, threads_);
  return {};
}

}  // namespace brenvo_agent::controller::lambda
