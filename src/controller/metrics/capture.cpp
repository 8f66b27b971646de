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
// metrics carries the time of its capture. A copy: the request is still being
// sent when a shutdown queues it.
std::vector<v1::MetricFamily> stamped(const v1::StoreMetricsRequest& request, std::int64_t captured_at_ms) {
  std::vector<v1::MetricFamily> families(request.metric_families().begin(), request.metric_families().end());
  for (auto& family : families) {
    for (auto& metric : *family.mutable_metrics()) metric.set_timestamp_ms(captured_at_ms);
  }
  return families;
}

// The upload failed: the held capture goes to the queue, or to the close that
// has begun. A store closed before the hold could not keep it: it is lost.
void queue_after_failed_upload(datadb::DataDb& data_db, const datadb::Result<std::uint64_t>& hold, size_t count) {
  if (!hold) {
    log::error(kLogTarget, "Failed uploading or storing metrics: {}", hold.error().debug());
    return;
  }
  auto queued = data_db.queue_held_metrics(*hold);
  if (!queued) {
    log::error(kLogTarget, "Failed uploading or storing metrics: {}", queued.error().debug());
    return;
  }
  if (queued->left_to_close) {
    log::debug(kLogTarget, "Left {} metrics to the closing data db to queue", count);
    return;
  }
  log::debug(kLogTarget, "Stored {} metrics", count);
}

}  // namespace

void capture(const MetricsController& controller, const api::AgentClient& client, const std::string& agent_id) {
  const std::int64_t captured_at_ms = epoch_ms();
  controller.collectors().collect_all();
  auto families = ::brenvo_agent::metrics::convert_metric_families(controller.registry().gather());
  const size_t count = families.size();
  auto request = std::make_shared<v1::StoreMetricsRequest>();
  request->set_agent_id(agent_id);
  request->mutable_metric_families()->Reserve(static_cast<int>(count));
  for (auto& family : families) request->mutable_metric_families()->Add(std::move(family));
  // Kept in memory while the call is out, and left alone from here on: a
  // shutdown meanwhile (which waits for no call) queues it as the store closes.
  // Its queue place is taken now, so it is queued in capture order.
  auto& data_db = controller.data_db();
  const auto hold = data_db.hold_metrics(
      count, [sent = std::shared_ptr<const v1::StoreMetricsRequest>(request), captured_at_ms] {
        return stamped(*sent, captured_at_ms);
      });
  const bool uploaded = client.store_metrics(*request).has_value();
  if (uploaded && hold) data_db.drop_held_metrics(*hold);
  if (uploaded) {
    log::debug(kLogTarget, "Uploaded {} metrics", count);
    return;
  }
  queue_after_failed_upload(data_db, hold, count);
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
