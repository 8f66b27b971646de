/*
 * Builds the controller from the agent environment and its parts. On start, it gives a scheduler
 * that shares the controller to a periodic task. Construction should go through create: start
 * calls shared_from_this, which needs the object to be owned by a shared_ptr.
 */
#include "controller/metrics/metrics_controller.hpp"

#include "api/agent_client.hpp"
#include "controller/metrics/capture_scheduler.hpp"
#include "log/log.hpp"

namespace brenvo_agent::controller::metrics {

MetricsController::MetricsController(const platform::AgentEnv& env, Parts parts, MetricCollectors collectors)
    : parts_(std::move(parts)),
      collectors_(std::move(collectors)),
      settings_(env.settings),
      call_deadline_(env.periods.api_call),
      scheduler_period_(env.periods.fast_loop),
      clock_(env.clock),
      threads_(env.threads) {}

std::expected<std::shared_ptr<MetricsController>, util::BoxedError> MetricsController::create(
    const platform::AgentEnv& env, Parts parts) {
  auto collectors =
      MetricCollectors::create(*parts.registry, NodeSources::from(env), parts.bitscope_metrics, parts.sixfab_metrics);
  if (!collectors) return std::unexpected(util::BoxedError::from(collectors.error()));
  return std::make_shared<MetricsController>(env, std::move(parts), std::move(*collectors));
}

std::expected<void, util::BoxedError> MetricsController::start() {
  log::trace(kLogTarget, "MetricsController:start()");
  // The scheduler holds the controller and the periodic closure holds the scheduler, so the
  // controller stays alive as long as the periodic task does.
  auto scheduler = std::make_shared<CaptureScheduler>(shared_from_this(),
                                                      api::new_agent_client(parts_.channel, settings_, call_deadline_));
  spawn_periodic(kLogTarget, scheduler_period_, [scheduler] { scheduler->tick(); }, *clock_, *threads_);
  return {};
}

}  // namespace brenvo_agent::controller::metrics
