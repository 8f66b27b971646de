#include "controller/metrics/capture.hpp"

#include "log/log.hpp"
#include "metrics/convert.hpp"
#include "runtime/interval.hpp"

namespace brenvo_agent::controller::metrics {
namespace {

namespace v1 = ::brenvo::agent::v1;

std::int64_t epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Queued families go out later, maybe after fresher captures: each of their
// metrics carries the time of its capture.
void stamp(std::vector<v1::MetricFamily>& families, std::int64_t captured_at_ms) {
  for (auto& family : families) {
    for (auto& metric : *family.mutable_metrics()) metric.set_timestamp_ms(captured_at_ms);
  }
}

}  // namespace

void capture(const MetricsController& controller, const api::AgentClient& client, const std::string& agent_id) {
  const std::int64_t captured_at_ms = epoch_ms();
  controller.collectors().collect_all();
  auto families = ::brenvo_agent::metrics::convert_metric_families(controller.registry().gather());
  const size_t count = families.size();
  v1::StoreMetricsRequest request;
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
  stamp(families, captured_at_ms);
  if (auto stored = controller.data_db().store_metrics(std::move(families)); !stored) {
    log::error(kLogTarget, "Failed uploading or storing metrics: {}", stored.error().debug());
    return;
  }
  log::debug(kLogTarget, "Stored {} metrics", count);
}

void run_capture(api::AgentClient client, v1::Subscription subscription, std::shared_ptr<MetricsController> controller,
                 std::string agent_id, std::stop_token stop) {
  runtime::Interval interval(std::chrono::milliseconds(subscription.capture_interval_ms()), controller->clock());
  for (;;) {
    interval.tick(stop);
    if (stop.stop_requested()) return;
    capture(*controller, client, agent_id);
  }
}

}  // namespace brenvo_agent::controller::metrics
