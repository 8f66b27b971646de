#pragma once
// Keeps a capture task running for every subscription of the configuration in
// force. Each tick first forgets the tasks that have ended; then, with the
// configuration read, asks every task to stop whose subscription (the first of
// its id) has left the configuration or changed its interval, or whose agent id
// changed, and starts a task for each configured subscription id that has none,
// with that subscription's period and the configuration's agent id. A task asked
// to stop ends at once while it waits for its next capture (after the capture in
// progress otherwise); the next tick here starts it afresh with the values then
// in force. No configuration stops every task; one that cannot be read stops none.
#include <memory>
#include <set>
#include <string>

#include "api/agent_client.hpp"
#include "controller/metrics/metrics_controller.hpp"

namespace brenvo_agent::controller::metrics {

class CaptureScheduler {
 public:
  CaptureScheduler(std::shared_ptr<MetricsController> controller, api::AgentClient client)
      : controller_(std::move(controller)), client_(std::move(client)) {}

  void tick();

 private:
  void forget_finished_tasks();
  void stop_changed_tasks(const brenvo::agent::v1::Config* config);
  void start_missing_tasks(const brenvo::agent::v1::Config& config);
  // A subscription with a capture interval of 0 has no period: it gets no task,
  // and one error line for as long as it stays so.
  void report_zero_interval(const brenvo::agent::v1::Subscription& subscription) const;
  void start_task(const brenvo::agent::v1::Subscription& subscription, const std::string& agent_id);

  std::shared_ptr<MetricsController> controller_;
  api::AgentClient client_;
  std::set<std::string> reported_zero_interval_;  // ids of the last tick with an interval of 0
};

}  // namespace brenvo_agent::controller::metrics
