// The capture scheduler's ticks, called one by one, with real capture tasks that
// upload to the test server and sleep on a clock the test moves.
#include "controller/metrics/capture_scheduler.hpp"

#include <gtest/gtest.h>

#include "capture_machine.hpp"
#include "configdb/raw_store.hpp"
#include "support/failing_threads.hpp"
#include "support/loop_bound.hpp"

using namespace brenvo_agent;
using namespace brenvo_agent::controller::metrics;
using namespace brenvo_agent::controller::metrics::fixture;

namespace {

std::vector<std::string> agent_ids(const test_support::TestServer& server) {
  std::vector<std::string> out;
  for (const auto& call : server.calls("StoreMetrics")) out.push_back(call.message<v1::StoreMetricsRequest>().agent_id());
  return out;
}

// Waits (a generous bound, not a speed) until the task of `id` has ended.
bool wait_for_ended_task(MetricsController& controller, const std::string& id) {
  for (test_support::LoopBound bound(60000, 60s); bound.next(); std::this_thread::sleep_for(1ms)) {
    std::lock_guard lock(controller.task_maps().tasks_mutex);
    auto found = controller.task_maps().tasks.find(id);
    if (found == controller.task_maps().tasks.end() || found->second.is_finished()) return true;
  }
  return false;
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

// A change of the configuration stops a capture task at the scheduler's next
// tick, however long the task's own interval (an hour here: the clock never
// moves), and before it captures again; the tick after starts it afresh with the
// values now in force.
TEST(CaptureScheduler, AChangeStopsATaskAtTheSchedulersNextTick) {
  struct Change {
    const char* what;
    std::string agent_id;
    std::vector<v1::Subscription> subscriptions;
    bool started_again;
  };
  const Change changes[] = {
      {"agent id", "agent-8", {subscription("s1", 3600000)}, true},
      {"interval", "agent-7", {subscription("s1", 1500)}, true},
      // s2 gets no task (interval 0), so every capture counted is s1's.
      {"subscription removed", "agent-7", {subscription("s2", 0)}, false},
      {"no subscription", "agent-7", {}, false},
      {"first of a repeated id", "agent-7", {subscription("s1", 2000), subscription("s1", 3600000)}, true},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    CaptureMachine machine;
    machine.store_config("agent-7", {subscription("s1", 3600000)});
    auto controller = machine.make_controller();
    CaptureScheduler scheduler(controller, machine.client());
    scheduler.tick();
    ASSERT_TRUE(machine.server->wait_for_calls(1));  // the first capture comes at once
    ASSERT_TRUE(machine.clock.wait_for_sleepers(1));

    machine.store_config(change.agent_id, change.subscriptions);
    scheduler.tick();
    ASSERT_TRUE(wait_for_ended_task(*controller, "s1"));
    EXPECT_EQ(machine.server->calls("StoreMetrics").size(), 1u) << "the stopped task captured";

    scheduler.tick();
    const bool s1_running = controller->task_maps().tasks.contains("s1");
    EXPECT_EQ(s1_running, change.started_again);
    if (!change.started_again) continue;
    ASSERT_TRUE(machine.server->wait_for_calls(2));
    EXPECT_EQ(agent_ids(*machine.server).back(), change.agent_id);
    EXPECT_EQ(controller->task_maps().subscriptions.at("s1").capture_interval_ms(),
              change.subscriptions.front().capture_interval_ms());
  }
}

// The scheduler started by the controller re-reads the configuration every
// period: a removed subscription's hour-long task ends within that period.
TEST(MetricsController, ARemovedSubscriptionsTaskEndsWithinTheSchedulersPeriod) {
  CaptureMachine machine;
  machine.store_config("agent-7", {subscription("s1", 3600000)});
  auto controller = machine.make_controller();
  ASSERT_TRUE(controller->start());
  ASSERT_TRUE(machine.server->wait_for_calls(1));
  ASSERT_TRUE(machine.clock.wait_for_sleepers(2));  // the scheduler and the capture task
  machine.store_config("agent-7", {});
  machine.clock.advance(machine.env.periods.fast_loop);
  ASSERT_TRUE(wait_for_ended_task(*controller, "s1"));
  {
    std::lock_guard lock(controller->task_maps().tasks_mutex);
    auto found = controller->task_maps().tasks.find("s1");
    ASSERT_NE(found, controller->task_maps().tasks.end()) << "the scheduler forgot the task before it ended";
  }
  EXPECT_EQ(machine.server->calls("StoreMetrics").size(), 1u);
}

// A task whose subscription stays as it was keeps running, and a second
// subscription starts a task of its own with the agent id in force.
TEST(CaptureScheduler, AnUnchangedSubscriptionKeepsItsTask) {
  CaptureMachine machine;
  machine.store_config("agent-7", {subscription("s1", 15000), subscription("s1", 1000)});
  auto controller = machine.make_controller();
  CaptureScheduler scheduler(controller, machine.client());
  scheduler.tick();
  EXPECT_EQ(machine.count_logs(log::Level::Debug,
                               "Created task for Subscription { id: \"s1\", metric_family_regex: \"\", "
                               "capture_interval_ms: 15000 }"),
            1u);
  ASSERT_TRUE(machine.server->wait_for_calls(1));
  ASSERT_TRUE(machine.clock.wait_for_sleepers(1));

  // Another configuration with the same agent id and the same first s1.
  machine.store_config("agent-7", {subscription("s1", 15000, "node_.*"), subscription("s2", 60000)});
  scheduler.tick();
  ASSERT_TRUE(machine.server->wait_for_calls(2));
  ASSERT_TRUE(machine.clock.wait_for_sleepers(2));
  machine.clock.advance(15000ms);
  ASSERT_TRUE(machine.server->wait_for_calls(3));
  ASSERT_TRUE(machine.clock.wait_for_sleepers(2));
  scheduler.tick();
  EXPECT_EQ(machine.count_logs(log::Level::Debug, "Created task for "), 2u);
  EXPECT_EQ(agent_ids(*machine.server), (std::vector<std::string>{"agent-7", "agent-7", "agent-7"}));
  EXPECT_EQ(machine.count_logs(log::Level::Debug, "Uploaded 22 metrics"), 3u);
}

// A configuration that cannot be read for a while is no reason to stop capturing.
TEST(CaptureScheduler, AConfigurationThatCannotBeReadKeepsTheTaskCapturing) {
  test_support::TempDir dir;
  {
    test_support::RawStore raw(dir / "config.db", true);
    raw.put("configs", "kbad", "\xff\xff");
  }
  CaptureMachine machine;
  auto config_db = configdb::ConfigDb::open(dir / "config.db");
  ASSERT_TRUE(config_db);
  machine.config_db = *config_db;
  machine.store_config("agent-7", {subscription("s1", 15000)});
  auto controller = machine.make_controller();
  CaptureScheduler scheduler(controller, machine.client());
  scheduler.tick();
  ASSERT_TRUE(machine.server->wait_for_calls(1));
  ASSERT_TRUE(machine.clock.wait_for_sleepers(1));

  ASSERT_TRUE(machine.config_db->store_current_config_id("bad"));
  machine.clock.advance(15000ms);
  ASSERT_TRUE(machine.server->wait_for_calls(2));
  ASSERT_TRUE(machine.clock.wait_for_sleepers(1));
  scheduler.tick();
  EXPECT_FALSE(controller->task_maps().tasks.at("s1").is_finished());
  EXPECT_EQ(machine.count_logs(log::Level::Debug, "Created task for "), 1u);
  EXPECT_EQ(agent_ids(*machine.server), (std::vector<std::string>{"agent-7", "agent-7"}));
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
