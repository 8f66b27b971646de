// The capture scheduler's ticks, called one by one, with real capture tasks that
// upload to the test server and sleep on a clock the test moves.
#include "controller/metrics/capture_scheduler.hpp"

#include <gtest/gtest.h>

#include "capture_machine.hpp"
#include "configdb/raw_store.hpp"
#include "support/failing_threads.hpp"

using namespace brenvo_agent;
using namespace brenvo_agent::controller::metrics;
using namespace brenvo_agent::controller::metrics::fixture;

namespace {

std::vector<std::string> agent_ids(const test_support::TestServer& server) {
  std::vector<std::string> out;
  for (const auto& call : server.calls("StoreMetrics")) out.push_back(call.message<v1::StoreMetricsRequest>().agent_id());
  return out;
}

}  // namespace

TEST(CaptureScheduler, WithoutAConfigurationTicksAreSilent) {
  CaptureMachine machine;
  CaptureScheduler scheduler(machine.make_controller(), machine.client());
  for (int i = 0; i < 3; ++i) scheduler.tick();
  EXPECT_TRUE(machine.controller_logs().empty());
  EXPECT_TRUE(machine.server->calls().empty());
}

TEST(CaptureScheduler, AConfigurationThatCannotBeReadIsLoggedInItsDebugForm) {
  test_support::TempDir dir;
  {
    test_support::RawStore raw(dir / "config.db", true);
    raw.put("default", "kcurrentConfigID", "c1");
    raw.put("configs", "kc1", "\xff\xff");
  }
  CaptureMachine machine;
  auto config_db = configdb::ConfigDb::open(dir / "config.db");
  ASSERT_TRUE(config_db);
  machine.config_db = *config_db;
  CaptureScheduler scheduler(machine.make_controller(), machine.client());
  scheduler.tick();
  EXPECT_EQ(machine.count_logs(log::Level::Error, "Failed loading current config: IncompatibleValue"), 1u);
}

TEST(CaptureScheduler, TasksKeepTheirPeriodAndAgentIdAndAreNeverStopped) {
  CaptureMachine machine;
  machine.store_config("agent-7", {subscription("s1", 15000), subscription("s1", 1000)});
  CaptureScheduler scheduler(machine.make_controller(), machine.client());
  scheduler.tick();
  EXPECT_EQ(machine.count_logs(log::Level::Debug, "Created task for "), 1u);
  EXPECT_EQ(machine.count_logs(log::Level::Debug,
                               "Created task for Subscription { id: \"s1\", metric_family_regex: \"\", "
                               "capture_interval_ms: 15000 }"),
            1u);
  ASSERT_TRUE(machine.server->wait_for_calls(1));  // the first capture comes at once
  ASSERT_TRUE(machine.clock.wait_for_sleepers(1));

  // A new agent id and no subscription at all: the running task goes on as it was.
  machine.store_config("agent-8", {});
  scheduler.tick();
  machine.clock.advance(std::chrono::milliseconds(15000));
  ASSERT_TRUE(machine.server->wait_for_calls(2));
  ASSERT_TRUE(machine.clock.wait_for_sleepers(1));
  EXPECT_EQ(agent_ids(*machine.server), (std::vector<std::string>{"agent-7", "agent-7"}));
  EXPECT_EQ(machine.count_logs(log::Level::Debug, "Uploaded 22 metrics"), 2u);

  // A second subscription starts a task of its own with the agent id now in force.
  machine.store_config("agent-8", {subscription("s1", 15000), subscription("s2", 1500)});
  scheduler.tick();
  ASSERT_TRUE(machine.server->wait_for_calls(3));
  ASSERT_TRUE(machine.clock.wait_for_sleepers(2));
  EXPECT_EQ(agent_ids(*machine.server).back(), "agent-8");
  EXPECT_EQ(machine.count_logs(log::Level::Debug, "Created task for "), 2u);
}

// A zero interval gives no period: no task and one error line, not one a second;
// once the server corrects it the task starts at the next tick.
TEST(CaptureScheduler, ZeroIntervalIsAnErrorLoggedOnceUntilCorrected) {
  CaptureMachine machine;
  // The repeat of the id is not taken instead of the first.
  machine.store_config("a", {subscription("z", 0), subscription("z", 1000)});
  CaptureScheduler scheduler(machine.make_controller(), machine.client());
  for (int i = 0; i < 3; ++i) scheduler.tick();
  EXPECT_EQ(machine.count_logs(log::Level::Error,
                               "Not capturing for Subscription { id: \"z\", metric_family_regex: \"\", "
                               "capture_interval_ms: 0 } because its capture_interval_ms is 0"),
            1u);
  EXPECT_EQ(machine.count_logs(log::Level::Debug, "Created task for "), 0u);

  machine.store_config("a", {subscription("z", 1500)});
  scheduler.tick();
  EXPECT_EQ(machine.count_logs(log::Level::Debug, "Created task for "), 1u);
  ASSERT_TRUE(machine.server->wait_for_calls(1));
  ASSERT_TRUE(machine.clock.wait_for_sleepers(1));
  EXPECT_EQ(machine.count_logs(log::Level::Error, ""), 1u);
  EXPECT_EQ(machine.count_logs(log::Level::Warn, ""), 0u);
}

// The family pattern is carried, never compiled or applied.
TEST(CaptureScheduler, AnyFamilyPatternUploadsEveryFamily) {
  CaptureMachine machine;
  machine.store_config("a", {subscription("open", 60000, "("), subscription("nested", 60000, "(a+)+$"),
                             subscription("odd", 60000, "node_\n\"load\"")});
  CaptureScheduler scheduler(machine.make_controller(), machine.client());
  scheduler.tick();
  ASSERT_TRUE(machine.server->wait_for_calls(3));
  ASSERT_TRUE(machine.clock.wait_for_sleepers(3));
  EXPECT_EQ(machine.count_logs(log::Level::Debug,
                               "Created task for Subscription { id: \"odd\", metric_family_regex: "
                               "\"node_\\n\\\"load\\\"\", capture_interval_ms: 60000 }"),
            1u);
  for (const auto& call : machine.server->calls("StoreMetrics")) {
    EXPECT_EQ(call.message<v1::StoreMetricsRequest>().metric_families_size(), 22);
  }
}

// Clean-up comes first, so a task that has ended is started again in the same tick.
TEST(CaptureScheduler, AnEndedTaskIsStartedAgainAtTheNextTick) {
  CaptureMachine machine;
  test_support::FailingThreads no_threads;
  machine.env.threads = &no_threads;
  machine.store_config("a", {subscription("s1", 1000)});
  CaptureScheduler scheduler(machine.make_controller(), machine.client());
  for (int i = 0; i < 3; ++i) scheduler.tick();
  EXPECT_EQ(machine.count_logs(log::Level::Debug, "Created task for "), 3u);
  EXPECT_EQ(machine.count_logs(log::Level::Error, "Failed spawning a task"), 3u);
}

TEST(MetricsController, StartSpawnsTheSchedulerWhoseFirstTickStartsCaptures) {
  CaptureMachine machine;
  machine.store_config("agent-7", {subscription("s1", 15000)});
  auto controller = machine.make_controller();
  ASSERT_TRUE(controller->start());
  ASSERT_TRUE(machine.server->wait_for_calls(1));
  ASSERT_TRUE(machine.clock.wait_for_sleepers(2));  // the scheduler and the capture task
  EXPECT_EQ(machine.count_logs(log::Level::Trace, "MetricsController:start()"), 1u);
  EXPECT_EQ(machine.count_logs(log::Level::Trace, "new_agent_client()"), 1u);
  EXPECT_EQ(agent_ids(*machine.server), (std::vector<std::string>{"agent-7"}));
  for (const auto& r : machine.logs.records()) {
    if (r.message.starts_with("Created task for")) {
      EXPECT_EQ(r.target, "brenvo_agent::controller::metrics");
    }
  }
}

TEST(MetricsController, ASecondControllerOnOneRegistryFailsAtTheFirstFamily) {
  CaptureMachine machine;
  ASSERT_TRUE(machine.make_controller());
  auto channel = api::new_channel(machine.settings.source(), true);
  auto second = MetricsController::create(machine.env, {machine.registry, nullptr, *channel, machine.config_db,
                                                        machine.data_db, nullptr});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().debug, "AlreadyRegistered(\"node_cpu_seconds_total\")");
}
