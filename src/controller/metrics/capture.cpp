#include "controller/metrics/capture.hpp"

#include "log/log.hpp"
#include "metrics/convert.hpp"
#include "runtime/interval.hpp"

namespace brenvo_agent::controller::metrics {

void capture(const MetricsController& controller, const api::AgentClient& client, const std::string& agent_id) {
  controller.collectors().collect_all();
  auto families = ::brenvo_agent::metrics::convert_metric_families(controller.registry().gather());
  const size_t count = families.size();
  brenvo::agent::v1::StoreMetricsRequest request;
  request.set_agent_id(agent_id);
  request.mutable_metric_families()->Reserve(static_cast<int>(count));
  for (auto& family : families) request.mutable_metric_families()->Add(std::move(family));
  if (client.store_metrics(request)) {
    log::debug(kLogTarget, "Uploaded {} metrics", count);
    return;
  }
  // The families go on from the request to the queue, without another copy.
  families.clear();
  for (auto& family : *request.mutable_metric_families()) families.push_back(std::move(family));
  if (auto stored = controller.data_db().store_metrics(std::move(families)); !stored) {
    log::error(kLogTarget, "Failed uploading or storing metrics: {}", stored.error().debug());
    return;
  }
  log::debug(kLogTarget, "Stored {} metrics", count);
}

void run_capture(api::AgentClient client, std::chrono::milliseconds period,
                 std::shared_ptr<MetricsController> controller, std::string agent_id) {
  runtime::Interval interval(period, controller->clock());
  for (;;) {
    interval.tick();
    capture(*controller, client, agent_id);
  }
}

}  // namespace brenvo_agent::controller::metrics
