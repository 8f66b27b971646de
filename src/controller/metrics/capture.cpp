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
std::vector<v1::MetricFamily> stamped(std::vector<v1::MetricFamily> families, std::int64_t captured_at_ms) {
  for (auto& family : families) {
    for (auto& metric : *family.mutable_metrics()) metric.set_timestamp_ms(captured_at_ms);
  }
  return families;
}

// The server has the capture: its queued copy goes. One that cannot be deleted
// stays held, so this run never sends it twice.
void take_off(datadb::DataDb& data_db, const std::vector<std::uint64_t>& ids) {
  if (auto deleted = data_db.delete_metrics_by_id(ids); !deleted) {
    log::error(kLogTarget, "Failed deleting metrics: {}", deleted.error().debug());
  }
}

}  // namespace

void capture(const MetricsController& controller, const api::AgentClient& client, const std::string& agent_id) {
  const std::int64_t captured_at_ms = epoch_ms();
  controller.collectors().collect_all();
  auto families = ::brenvo_agent::metrics::convert_metric_families(controller.registry().gather());
  const size_t count = families.size();
  // Queued before the upload, held back from the upload of the queue while the
  // call is out: a shutdown meanwhile (which waits for no call) keeps it queued.
  auto& data_db = controller.data_db();
  auto queued = data_db.store_held_metrics(stamped(families, captured_at_ms));
  v1::StoreMetricsRequest request;
  request.set_agent_id(agent_id);
  request.mutable_metric_families()->Reserve(static_cast<int>(count));
  for (auto& family : families) request.mutable_metric_families()->Add(std::move(family));
  if (client.store_metrics(request)) {
    if (queued) take_off(data_db, *queued);
    log::debug(kLogTarget, "Uploaded {} metrics", count);
    return;
  }
  if (!queued) {
    log::error(kLogTarget, "Failed uploading or storing metrics: {}", queued.error().debug());
    return;
  }
  data_db.release_metrics(*queued);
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
