// The real agent with a stored subscription: it uploads the node's metrics with
// the configuration's agent id, queues them while the server refuses, and sends
// the queue after a restart against a server that accepts.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "configdb/config_db.hpp"
#include "datadb/data_db.hpp"
#include "proto/messages.hpp"
#include "support/agent_machine.hpp"
#include "support/loop_bound.hpp"
#include "support/test_server.hpp"

using namespace brenvo_agent;
using namespace brenvo_agent::test_support;
using namespace std::chrono_literals;
namespace v1 = brenvo::agent::v1;

namespace {

class MetricsMachine {
 public:
  // Stores `config` as the configuration in force: by default "cfg-1" with agent
  // id "agent-7" and one subscription.
  explicit MetricsMachine(const v1::Config& config = config_of("cfg-1", "agent-7", {{"node", 60000}})) {
    auto db = configdb::ConfigDb::open((machine_.var_lib_brenvo() / "agent-config.db").string());
    EXPECT_TRUE(db);
    EXPECT_TRUE((*db)->store_desired_config(config));
    EXPECT_TRUE((*db)->store_current_config_id(config.id()));
  }

  static v1::Config config_of(const std::string& id, const std::string& agent_id,
                              const std::vector<std::pair<std::string, std::uint32_t>>& subscriptions) {
    v1::Config config;
    config.set_id(id);
    config.set_agent_id(agent_id);
    for (const auto& [subscription_id, interval_ms] : subscriptions) {
      auto& subscription = *config.add_subscriptions();
      subscription.set_id(subscription_id);
      subscription.set_capture_interval_ms(interval_ms);
    }
    return config;
  }

  std::unique_ptr<NamespacedAgent> start(const TestServer& server) const {
    return machine_.start({"--trace", "--systemd"}, {{"API_URL", server.url()}, {"API_KEY", "key-1"}});
  }

  // The queue as the agent left it; the agent must not run.
  std::vector<v1::MetricFamily> queued() const {
    auto db = datadb::DataDb::open((machine_.var_lib_brenvo() / "agent-data.db").string());
    EXPECT_TRUE(db);
    if (!db) return {};
    auto found = (*db)->find_metrics(0);
    EXPECT_TRUE(found);
    EXPECT_TRUE((*db)->close());
    return found ? found->families : std::vector<v1::MetricFamily>{};
  }

 private:
  AgentMachine machine_;
};

void serve_startup(TestServer& server) {
  v1::StartupResponse answer;
  answer.set_config_id("cfg-1");
  server.set_reply("Startup", Reply::of(answer));
}

// The number in the first line matching `pattern` (one group), or -1.
int number_in(const std::string& text, const std::string& pattern) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(pattern))) return -1;
  return std::stoi(match[1]);
}

// The agent id of every upload from the `from`-th on.
std::vector<std::string> upload_agent_ids(const TestServer& server, size_t from = 0) {
  std::vector<std::string> out;
  const auto calls = server.calls("StoreMetrics");
  for (size_t i = from; i < calls.size(); ++i) out.push_back(calls[i].message<v1::StoreMetricsRequest>().agent_id());
  return out;
}

// Waits (a generous bound, not a speed) for `count` uploads under `agent_id` from
// the `from`-th on.
bool wait_for_uploads(const TestServer& server, size_t from, const std::string& agent_id, size_t count) {
  for (LoopBound bound(6000, 60s); bound.next(); std::this_thread::sleep_for(10ms)) {
    const auto ids = upload_agent_ids(server, from);
    if (static_cast<size_t>(std::count(ids.begin(), ids.end(), agent_id)) >= count) return true;
  }
  return false;
}

// The names of a process's threads, sorted.
std::vector<std::string> thread_names(int pid) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The agent's own threads: those gRPC starts carry names of their own, and its
// pools grow and shrink by themselves.
int own_thread_count(int pid) {
  const auto names = thread_names(pid);
  return static_cast<int>(std::count(names.begin(), names.end(), "brenvo-agent"));
}

ProcessResult stop(NamespacedAgent& agent) {
  EXPECT_TRUE(agent.signal(SIGTERM));
  return agent.wait();
}

}  // namespace

TEST(MetricsProcess, StoredSubscriptionUploadsWithItsAgentId) {
  BRENVO_SKIP_WITHOUT_NAMESPACES();
  TestServer server;
  serve_startup(server);
  server.set_reply("StoreMetrics", Reply::of(v1::Empty()));
  MetricsMachine machine;
  auto agent = machine.start(server);
  ASSERT_TRUE(agent->wait_for_stderr("[DEBUG] [controller::metrics] Uploaded ", 60s)) << agent->stderr_so_far();
  auto result = stop(*agent);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_NE(result.err.find("[DEBUG] [controller::metrics] Created task for Subscription { id: \"node\", "
                            "metric_family_regex: \"\", capture_interval_ms: 60000 }"),
            std::string::npos)
      << result.err;

  auto calls = server.calls("StoreMetrics");
  ASSERT_FALSE(calls.empty());
  auto request = calls[0].message<v1::StoreMetricsRequest>();
  EXPECT_EQ(request.agent_id(), "agent-7");
  EXPECT_EQ(calls[0].metadata_value("authorization"), "Bearer key-1");
  const int logged = number_in(result.err, R"(controller::metrics\] Uploaded (\d+) metrics)");
  EXPECT_EQ(request.metric_families_size(), logged);
  std::vector<std::string> names;
  for (const auto& family : request.metric_families()) names.push_back(family.name());
  for (const char* name : {"node_cpu_seconds_total", "node_load1", "node_memory_MemTotal_bytes",
                           "node_network_receive_bytes_total", "process_start_time_seconds",
                           "node_hwmon_sixfab_working_mode"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  EXPECT_NE(result.err.find("[TRACE] [controller::hardware::sixfab] start()"), std::string::npos) << result.err;
}

TEST(MetricsProcess, RefusedMetricsAreQueuedAndSentAfterARestart) {
  BRENVO_SKIP_WITHOUT_NAMESPACES();
  MetricsMachine machine;
  int stored = -1;
  {
    TestServer refusing;
    serve_startup(refusing);
    refusing.set_reply("StoreMetrics", Reply::failure(grpc::StatusCode::UNAVAILABLE, "maintenance"));
    auto agent = machine.start(refusing);
    ASSERT_TRUE(agent->wait_for_stderr("] Stored ", 60s)) << agent->stderr_so_far();
    auto result = stop(*agent);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    stored = number_in(result.err, R"(controller::metrics\] Stored (\d+) metrics)");
  }
  ASSERT_GT(stored, 0);
  ASSERT_EQ(machine.queued().size(), static_cast<size_t>(stored));

  TestServer accepting;
  serve_startup(accepting);
  accepting.set_reply("StoreMetrics", Reply::of(v1::Empty()));
  auto agent = machine.start(accepting);
  const std::string uploaded = "[DEBUG] [controller::apiclient::run_upload_metrics] Uploaded " +
                               std::to_string(stored) + " previously stored metrics";
  ASSERT_TRUE(agent->wait_for_stderr(uploaded, 60s)) << agent->stderr_so_far();
  // The ids are deleted after that line; the upload task's next pass, 15 s on,
  // shows that the first one has ended.
  ASSERT_TRUE(agent->wait_for_stderr("[TRACE] [datadb] find_metrics(1000)", 60s, 2)) << agent->stderr_so_far();
  auto result = stop(*agent);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(machine.queued().empty());
  bool queued_batch_sent = false;
  for (const auto& call : accepting.calls("StoreMetrics")) {
    if (call.messages.empty()) continue;  // a capture's call the stop cut short
    auto request = call.message<v1::StoreMetricsRequest>();
    EXPECT_EQ(request.agent_id(), "agent-7");
    queued_batch_sent |= request.metric_families_size() == stored;
  }
  EXPECT_TRUE(queued_batch_sent);
}

// A server that takes a capture's upload and does not answer holds it when the
// agent is stopped: the capture is not lost with the process but queued, each
// metric with its capture time, and sent after a restart.
TEST(MetricsProcess, ACaptureWhoseUploadIsHeldAtShutdownIsSentAfterARestart) {
  BRENVO_SKIP_WITHOUT_NAMESPACES();
  MetricsMachine machine;
  const auto epoch_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  std::int64_t stopped_at_ms = 0;
  {
    TestServer holding;
    serve_startup(holding);
    holding.hold_calls("StoreMetrics");
    auto agent = machine.start(holding);
    for (LoopBound bound(6000, 60s); holding.calls("StoreMetrics").empty();) {
      ASSERT_TRUE(bound.next()) << agent->stderr_so_far();
      std::this_thread::sleep_for(10ms);
    }
    stopped_at_ms = epoch_ms();
    auto result = stop(*agent);
    EXPECT_EQ(result.exit_status, 0) << result.err;
  }
  const auto queued = machine.queued();
  ASSERT_FALSE(queued.empty()) << "the capture in flight was lost";
  for (const auto& family : queued) {
    for (const auto& metric : family.metrics()) {
      EXPECT_GT(metric.timestamp_ms(), 0) << family.name();
      EXPECT_LE(metric.timestamp_ms(), stopped_at_ms) << family.name();
    }
  }

  TestServer accepting;
  serve_startup(accepting);
  accepting.set_reply("StoreMetrics", Reply::of(v1::Empty()));
  auto agent = machine.start(accepting);
  const std::string uploaded = "[DEBUG] [controller::apiclient::run_upload_metrics] Uploaded " +
                               std::to_string(queued.size()) + " previously stored metrics";
  ASSERT_TRUE(agent->wait_for_stderr(uploaded, 60s)) << agent->stderr_so_far();
  auto result = stop(*agent);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  bool held_capture_sent = false;
  for (const auto& call : accepting.calls("StoreMetrics")) {
    if (call.messages.empty()) continue;  // a capture's call the stop cut short
    const auto request = call.message<v1::StoreMetricsRequest>();
    if (request.metric_families_size() == 0 || request.metric_families(0).metrics_size() == 0) continue;
    const auto stamp = request.metric_families(0).metrics(0).timestamp_ms();
    held_capture_sent |= stamp > 0 && stamp <= stopped_at_ms;
  }
  EXPECT_TRUE(held_capture_sent);
}

// The server changes the configuration three times: the agent id, then the
// interval, then the subscriptions along with the agent id. Each time the capture
// task of the old values is stopped by the scheduler's next pass and the scheduler
// starts the new one; in the end the agent runs as many threads as at the start.
TEST(MetricsProcess, CaptureTasksFollowEachConfigurationChange) {
  BRENVO_SKIP_WITHOUT_NAMESPACES();
  TestServer server;
  serve_startup(server);
  server.set_reply("StoreMetrics", Reply::of(v1::Empty()));
  struct Change {
    v1::Config config;
    std::string created;  // the subscription's debug form
    size_t times;         // the "Created task for" lines with it by then
  };
  const Change changes[] = {
      {MetricsMachine::config_of("cfg-2", "agent-8", {{"a", 1000}}),
       R"(Subscription { id: "a", metric_family_regex: "", capture_interval_ms: 1000 })", 2},
      {MetricsMachine::config_of("cfg-3", "agent-8", {{"a", 1500}}),
       R"(Subscription { id: "a", metric_family_regex: "", capture_interval_ms: 1500 })", 1},
      {MetricsMachine::config_of("cfg-4", "agent-9", {{"b", 1000}}),
       R"(Subscription { id: "b", metric_family_regex: "", capture_interval_ms: 1000 })", 1},
  };
  std::map<std::string, v1::Config> served;
  for (const auto& change : changes) served[change.config.id()] = change.config;
  server.set_reply_hook("GetConfig", [served](const RecordedCall& call) {
    return Reply::of(served.at(call.message<v1::GetConfigRequest>().config_id()));
  });
  MetricsMachine machine(MetricsMachine::config_of("cfg-1", "agent-7", {{"a", 1000}}));
  auto agent = machine.start(server);
  ASSERT_TRUE(agent->wait_for_stderr("[DEBUG] [controller::metrics] Uploaded ", 60s)) << agent->stderr_so_far();
  auto stream = server.wait_for_tunnel();
  ASSERT_TRUE(stream) << agent->stderr_so_far();
  const auto pid = agent->pid();
  ASSERT_TRUE(pid);
  // Short-lived threads (a capture's statvfs calls) come and go: the count at
  // rest is the least one seen.
  const auto threads_at_rest = [&] {
    int least = own_thread_count(*pid);
    for (int i = 0; i < 20; ++i, std::this_thread::sleep_for(50ms)) least = std::min(least, own_thread_count(*pid));
    return least;
  };
  const int threads_at_start = threads_at_rest();

  std::string old_agent_id = "agent-7";
  for (size_t i = 0; i < std::size(changes); ++i) {
    const auto& change = changes[i];
    SCOPED_TRACE(change.config.id());
    v1::TunnelServerToAgent event;
    event.set_id(100 + i);
    event.mutable_config_changed_event()->set_config_id(change.config.id());
    stream->send(event);
    ASSERT_TRUE(agent->wait_for_stderr("Activated new config " + change.config.id(), 60s)) << agent->stderr_so_far();
    const size_t at_activation = server.calls("StoreMetrics").size();
    ASSERT_TRUE(agent->wait_for_stderr("] Created task for " + change.created, 60s, change.times)) << agent->stderr_so_far();
    const size_t at_creation = server.calls("StoreMetrics").size();
    // A task of another subscription id may start before the old one has ended, so
    // the capture the old one had under way can land among the new one's uploads.
    ASSERT_TRUE(wait_for_uploads(server, at_creation, change.config.agent_id(), 2)) << "the new task uploads";
    if (change.config.agent_id() != old_agent_id) {
      // The scheduler stops the old task at its next pass, at most one period
      // (1 s) after the change: by then the old task may have sent the capture it
      // had under way and ticked twice more at its 1 s interval, never more.
      const auto since_activation = upload_agent_ids(server, at_activation);
      EXPECT_LE(std::count(since_activation.begin(), since_activation.end(), old_agent_id), 3)
          << "the old task went on capturing";
    }
    old_agent_id = change.config.agent_id();
  }

  int threads_at_end = -1;
  for (LoopBound bound(100, 60s); bound.next() && threads_at_end != threads_at_start;) {
    threads_at_end = threads_at_rest();
  }
  EXPECT_EQ(threads_at_end, threads_at_start);
  // Every old task has ended: whatever goes out from now on is the last one's.
  ASSERT_TRUE(wait_for_uploads(server, server.calls("StoreMetrics").size(), "agent-9", 1));
  EXPECT_EQ(upload_agent_ids(server).back(), "agent-9");
  auto result = stop(*agent);
  EXPECT_EQ(result.exit_status, 0) << result.err;
}
