// The real agent with a stored subscription: it uploads the node's metrics with
// the configuration's agent id, queues them while the server refuses, and sends
// the queue after a restart against a server that accepts.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "configdb/config_db.hpp"
#include "datadb/data_db.hpp"
#include "proto/messages.hpp"
#include "support/agent_machine.hpp"
#include "support/test_server.hpp"

using namespace brenvo_agent;
using namespace brenvo_agent::test_support;
using namespace std::chrono_literals;
namespace v1 = brenvo::agent::v1;

namespace {

class MetricsMachine {
 public:
  // Stores "cfg-1" with agent id "agent-7" and one subscription as the configuration in force.
  MetricsMachine() {
    auto db = configdb::ConfigDb::open((machine_.var_lib_brenvo() / "agent-config.db").string());
    EXPECT_TRUE(db);
    v1::Config config;
    config.set_id("cfg-1");
    config.set_agent_id("agent-7");
    auto& subscription = *config.add_subscriptions();
    subscription.set_id("node");
    subscription.set_capture_interval_ms(60000);
    EXPECT_TRUE((*db)->store_desired_config(config));
    EXPECT_TRUE((*db)->store_current_config_id("cfg-1"));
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
  ASSERT_TRUE(agent->wait_for_stderr("[DEBUG] [controller::metrics] Uploaded ", 20s)) << agent->stderr_so_far();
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
    ASSERT_TRUE(agent->wait_for_stderr("] Stored ", 20s)) << agent->stderr_so_far();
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
  ASSERT_TRUE(agent->wait_for_stderr(uploaded, 20s)) << agent->stderr_so_far();
  // The ids are deleted after that line; the upload task's next pass, 15 s on,
  // shows that the first one has ended.
  ASSERT_TRUE(agent->wait_for_stderr("[TRACE] [datadb] find_metrics(1000)", 30s, 2)) << agent->stderr_so_far();
  auto result = stop(*agent);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(machine.queued().empty());
  bool queued_batch_sent = false;
  for (const auto& call : accepting.calls("StoreMetrics")) {
    auto request = call.message<v1::StoreMetricsRequest>();
    EXPECT_EQ(request.agent_id(), "agent-7");
    queued_batch_sent |= request.metric_families_size() == stored;
  }
  EXPECT_TRUE(queued_batch_sent);
}
