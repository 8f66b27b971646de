#pragma once
// The metrics controller: the node collectors, the capture tasks that run them
// for every subscription of the configuration in force, and what those tasks
// share. Built once at start-up; `start()` spawns the capture scheduler.
#include <grpcpp/channel.h>

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "configdb/config_db.hpp"
#include "controller/controller.hpp"
#include "controller/metrics/metric_collectors.hpp"
#include "datadb/data_db.hpp"
#include "metrics/registry.hpp"
#include "platform/agent_env.hpp"
#include "proto/messages.hpp"
#include "runtime/task.hpp"
#include "util/boxed_error.hpp"

namespace brenvo_agent::controller::metrics {

inline constexpr const char* kLogTarget = "brenvo_agent::controller::metrics";

// The subscriptions a capture task was started for, the agent id it captures
// under, and the handles of those tasks, by subscription id. Only the capture
// scheduler uses them; it takes `subscriptions_mutex` (which guards the first
// two) before `tasks_mutex` when it needs both.
struct CaptureTaskMaps {
  std::mutex subscriptions_mutex;
  std::map<std::string, brenvo::agent::v1::Subscription> subscriptions;
  std::map<std::string, std::string> agent_ids;
  std::mutex tasks_mutex;
  std::map<std::string, runtime::TaskHandle> tasks;
};

class MetricsController : public Controller, public std::enable_shared_from_this<MetricsController> {
 public:
  struct Parts {
    std::shared_ptr<Registry> registry;
    std::shared_ptr<Collector> bitscope_metrics;  // may be empty
    std::shared_ptr<grpc::Channel> channel;
    std::shared_ptr<configdb::ConfigDb> config_db;
    std::shared_ptr<datadb::DataDb> data_db;
    std::shared_ptr<Collector> sixfab_metrics;  // may be empty
  };

  // Makes the node collectors and registers their families in `parts.registry`;
  // fails with the registry's error, starting nothing. `env` gives the machine's
  // roots, the settings source and call deadline of the API client, the scheduler's period, the
  // clock and the thread factory; what is taken from it is copied.
  static std::expected<std::shared_ptr<MetricsController>, util::BoxedError> create(const platform::AgentEnv& env,
                                                                                    Parts parts);

  // Logs "MetricsController:start()" and spawns the capture scheduler. Never fails.
  std::expected<void, util::BoxedError> start() override;

  const MetricCollectors& collectors() const { return collectors_; }
  Registry& registry() const { return *parts_.registry; }
  configdb::ConfigDb& config_db() const { return *parts_.config_db; }
  datadb::DataDb& data_db() const { return *parts_.data_db; }
  runtime::Clock& clock() const { return *clock_; }
  runtime::ThreadFactory& threads() const { return *threads_; }
  CaptureTaskMaps& task_maps() { return task_maps_; }

  MetricsController(const platform::AgentEnv& env, Parts parts, MetricCollectors collectors);

 private:
  Parts parts_;
  MetricCollectors collectors_;
  settings::SettingsSource settings_;
  std::chrono::milliseconds call_deadline_;
  std::chrono::milliseconds scheduler_period_;
  runtime::Clock* clock_;
  runtime::ThreadFactory* threads_;
  CaptureTaskMaps task_maps_;
};

}  // namespace brenvo_agent::controller::metrics
