#pragma once
// One capture task: on a fixed schedule, run every collector, gather and convert
// the registry and upload it with StoreMetrics; when the upload fails, queue the
// families in the data database for the upload task, each metric stamped with
// the capture's time (milliseconds since the Unix epoch). A direct upload is the
// present and carries no time. While the call is out the capture is kept in
// memory only, so one that uploads writes nothing to disk; should the agent stop
// meanwhile, the data database queues it as it closes, so nothing is lost. Its
// place in the queue is taken with the capture, so captures are queued in the
// order taken, however their uploads end.
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "api/agent_client.hpp"
#include "controller/metrics/metrics_controller.hpp"

namespace brenvo_agent::controller::metrics {

// One capture. Logs "Uploaded n metrics" or "Stored n metrics" (n families) at
// debug, or "Failed uploading or storing metrics: " and the store's error; a
// capture whose call failed after the store began to close, "Left n metrics to
// the closing data db to queue" at debug (the close queues it, or logs why not).
void capture(const MetricsController& controller, const api::AgentClient& client, const std::string& agent_id);

// Captures at once and then every `capture_interval_ms` of `subscription`; late
// ticks catch up back to back. Ends, without capturing again, once `stop` is
// requested: the wait for the next capture ends at once, a capture in progress
// completes first. The scheduler asks for that when the configuration moved on.
void run_capture(api::AgentClient client, brenvo::agent::v1::Subscription subscription,
                 std::shared_ptr<MetricsController> controller, std::string agent_id, std::stop_token stop);

}  // namespace brenvo_agent::controller::metrics
