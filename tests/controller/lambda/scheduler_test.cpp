#include "controller/lambda/scheduler.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "controller/lambda/lambda_files.hpp"
#include "support/endless_scripts.hpp"
#include "support/joining_threads.hpp"
#include "support/log_capture.hpp"
#include "support/loop_bound.hpp"

namespace brenvo_agent::controller::lambda {
namespace {

namespace v1 = brenvo::agent::v1;
using test_support::LogCapture;
using test_support::LoopBound;

// Trigger scripts here end by themselves, so every task ends and is joined.
constexpr const char* kEndsAfterOneEvent = "{ init = function() end, run = function() return {} end }";

class SchedulerTest : public testing::Test {
 protected:
  void add_trigger_type(const std::string& id, const std::string& script_file_id) {
    auto* trigger_type = config.add_lambda_trigger_types();
    trigger_type->set_id(id);
    trigger_type->set_script_file_id(script_file_id);
  }

  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& record : log.records()) n += record.message.starts_with(prefix);
    return n;
  }

  // Each event is one failed lambda: "saw " and the event's v.
  void add_reporting_lambda(const std::string& trigger_type_id) {
    // Written once: a running loop may be reading it.
    if (!std::filesystem::exists(files.paths.download_dir / "report.lua")) {
      files.add_script("report.lua", "{ handler = function(e) error('saw ' .. e.v) end }");
    }
    auto* lambda = config.add_lambdas();
    lambda->set_id("report-" + trigger_type_id);
    lambda->set_script_file_id("report.lua");
    lambda->set_trigger_type_id(trigger_type_id);
  }

  // Gives the event {v = v} about every millisecond until the test ends.
  std::string endless(const std::string& v) const {
    return "{ init = function() end, run = function() while not io.open('" + stop.string() +
           "') do require('socket').sleep(0.001) coroutine.yield({v = '" + v + "'}) end end }";
  }

  int count_containing(const std::string& part) const {
    int n = 0;
    for (const auto& record : log.records()) n += record.message.find(part) != std::string::npos;
    return n;
  }

  template <typename Done>
  void wait_until(Done done, const char* what) {
    for (LoopBound bound(60000); !done();) {
      ASSERT_TRUE(bound.next()) << "no " << what;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Waits (bounded) until `n` trigger-type tasks have ended in all and none runs.
  // The failure is logged inside the task, before its thread marks it finished, so
  // the line alone does not mean the next tick sees the task as ended.
  void wait_for_ended(int n) {
    for (LoopBound bound(60000); count("Failed running Lambda trigger type: ") < n || threads.running() != 0;) {
      ASSERT_TRUE(bound.next()) << "tasks did not end";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Runs a lambda of trigger type "tt" whose handler runs `body`, waits until the
  // body calls entered(), then gives "tt" another lambda.
  void enter_lambda_then_change_its_trigger_type(const std::string& body) {
    files.add_script("t.lua", endless("x"));
    const auto mark = files.dir.path() / "entered";
    files.add_script("stuck.lua", "{ handler = function(e) local function entered() io.open('" + mark.string() +
                                      "', 'w'):close() end " + body + " end }");
    config.set_id("c1");
    add_trigger_type("tt", "t.lua");
    auto* stuck = config.add_lambdas();
    stuck->set_id("stuck");
    stuck->set_script_file_id("stuck.lua");
    stuck->set_trigger_type_id("tt");
    files.make_current(config);
    scheduler.tick();
    wait_until([&] { return std::filesystem::exists(mark); }, "the lambda's start");

    config.set_id("c2");
    add_reporting_lambda("tt");
    files.make_current(config);
    scheduler.tick();
  }

  // Ends the endless trigger scripts, so the tasks of a failed test end too.
  ~SchedulerTest() override { std::ofstream(stop.string()) << ""; }

  LogCapture log{log::Level::Debug};
  test_support::LambdaFiles files;
  std::filesystem::path stop = files.dir.path() / "stop";
  v1::Config config;
  test_support::JoiningThreads threads;  // destroyed first: joins the tasks
  Scheduler scheduler{files.config_db, files.paths, lua::periphery::Devices::system(), threads};
};

TEST_F(SchedulerTest, WithoutACurrentConfigurationTicksPassSilently) {
  const auto before = log.records().size();
  scheduler.tick();
  scheduler.tick();
  EXPECT_EQ(log.records().size(), before);
}

TEST_F(SchedulerTest, StartsOneTaskPerTriggerTypeAndRestartsItOnceItHasEnded) {
  files.add_script("t.lua", kEndsAfterOneEvent);
  config.set_id("c1");
  add_trigger_type("tt", "t.lua");
  add_trigger_type("tt", "other.lua");  // the same id again: the first one wins
  files.make_current(config);

  scheduler.tick();
  wait_for_ended(1);
  EXPECT_EQ(count("Created task for lambda trigger type tt"), 1);
  EXPECT_TRUE(log.contains(log::Level::Error, "Failed running Lambda trigger type: cannot resume inactive coroutine"));

  scheduler.tick();
  wait_for_ended(2);
  EXPECT_EQ(count("Cleaned up after terminated thread for lambda trigger type tt"), 1);
  EXPECT_EQ(count("Created task for lambda trigger type tt"), 2);
  EXPECT_EQ(count("Failed running Lambda trigger type: K/V pair does not exist"), 0);
}

TEST_F(SchedulerTest, ALongFailureIsCutInItsLogLine) {
  files.add_script("t.lua", "{ init = function() error(string.rep('e', 5 * 1024 * 1024)) end, run = function() end }");
  config.set_id("c1");
  add_trigger_type("tt", "t.lua");
  files.make_current(config);
  scheduler.tick();
  wait_for_ended(1);
  const auto failures = log.messages(log::Level::Error);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].starts_with("Failed running Lambda trigger type: runtime error: trigger:1: eee"))
      << failures[0].substr(0, 80);
  EXPECT_LE(failures[0].size(), 65u << 10);
  EXPECT_TRUE(failures[0].ends_with(" bytes in all)"));
}

TEST_F(SchedulerTest, ATriggerTypeWithoutItsScriptIsRetriedAndLoggedEachTime) {
  config.set_id("c1");
  add_trigger_type("lost", "never-stored.lua");
  files.make_current(config);
  for (int i = 1; i <= 3; ++i) {
    scheduler.tick();
    wait_for_ended(i);
  }
  EXPECT_EQ(count("Failed running Lambda trigger type: K/V pair does not exist"), 3);
}

TEST_F(SchedulerTest, TriggerTypesThatLeaveTheConfigurationStopAndTheirThreadsReturn) {
  files.add_script("t.lua", endless("x"));
  // A new trigger-type id with every configuration: each replaced one stops.
  for (int i = 1; i <= 5; ++i) {
    config.Clear();
    config.set_id("c" + std::to_string(i));
    add_trigger_type("tt-" + std::to_string(i), "t.lua");
    add_reporting_lambda("tt-" + std::to_string(i));
    files.make_current(config);
    scheduler.tick();
    wait_until([&] { return threads.running() == 1 && count_containing("saw x") >= i; }, "one running task");
  }
  v1::Config without;
  without.set_id("c6");
  files.make_current(without);
  wait_until([&] { return threads.running() == 0; }, "no running task");
  for (int i = 1; i <= 5; ++i) {
    EXPECT_TRUE(log.contains(log::Level::Info,
                             "Stopped lambda trigger type tt-" + std::to_string(i) + ": it is no longer configured"));
  }
  const int delivered = count_containing("saw x");
  scheduler.tick();
  scheduler.tick();
  EXPECT_EQ(count("Cleaned up after terminated thread for lambda trigger type tt-"), 5);
  EXPECT_EQ(count("Created task for lambda trigger type tt-"), 5);
  EXPECT_EQ(threads.running(), 0);
  EXPECT_EQ(count_containing("saw x"), delivered);
  EXPECT_EQ(count("Failed running Lambda trigger type: "), 0);
}

TEST_F(SchedulerTest, AChangedScriptRestartsTheTriggerTypeWithTheNewScript) {
  files.add_script("one.lua", endless("one"));
  files.add_script("two.lua", endless("two"));
  config.set_id("c1");
  add_trigger_type("tt", "one.lua");
  add_reporting_lambda("tt");
  files.make_current(config);
  scheduler.tick();
  wait_until([&] { return count_containing("saw one") > 0; }, "the first script's events");

  config.set_id("c2");
  config.mutable_lambda_trigger_types(0)->set_script_file_id("two.lua");
  files.make_current(config);
  wait_until([&] { return threads.running() == 0; }, "the first task's end");
  EXPECT_TRUE(log.contains(log::Level::Info, "Stopped lambda trigger type tt: its script file changed"));
  const int from_one = count_containing("saw one");
  scheduler.tick();
  wait_until([&] { return count_containing("saw two") > 0; }, "the second script's events");
  EXPECT_EQ(threads.running(), 1);
  EXPECT_EQ(count("Created task for lambda trigger type tt"), 2);
  EXPECT_EQ(count_containing("saw one"), from_one);
}

TEST_F(SchedulerTest, AConfigurationThatCannotBeReadStopsNoTriggerType) {
  files.add_script("t.lua", endless("x"));
  config.set_id("c1");
  add_trigger_type("tt", "t.lua");
  add_reporting_lambda("tt");
  files.make_current(config);
  scheduler.tick();
  wait_until([&] { return count_containing("saw x") > 0; }, "events");

  ASSERT_TRUE(files.config_db->store_current_config_id("not-stored"));
  const int before = count_containing("saw x");
  scheduler.tick();
  wait_until([&] { return count_containing("saw x") >= before + 3; }, "events while the configuration is unreadable");
  files.make_current(config);
  scheduler.tick();
  EXPECT_EQ(threads.running(), 1);
  EXPECT_EQ(count("Created task for lambda trigger type tt"), 1);
  EXPECT_EQ(count_containing("Stopped lambda trigger type"), 0);
}

// A lambda that never returns does not keep its trigger type from stopping when
// its lambdas change: the stop ends the lambda too.
TEST_F(SchedulerTest, ALambdaThatNeverReturnsIsStoppedWithItsTriggerType) {
  // Loops until the test is over (the fixture's stop file), also where nothing stops it.
  enter_lambda_then_change_its_trigger_type("entered() while not io.open('" + stop.string() + "') do end");
  wait_until([&] { return threads.running() == 0; }, "the task's end");
  EXPECT_TRUE(log.contains(log::Level::Info, "Stopped lambda trigger type tt: its lambdas changed"));
  EXPECT_EQ(count("Failed running Lambda trigger type: "), 0);
}

// Far above what a stop takes; only a stop that does not come runs into it.
constexpr std::chrono::seconds kStopBound{2};

// Whatever a lambda does to go on, a change of its trigger type's lambdas stops
// it, the stop is logged once, and no task is left running.
class EndlessLambdaTest : public SchedulerTest, public testing::WithParamInterface<test_support::Endless> {
 protected:
  void wait_within_stop_bound(const std::function<bool()>& done, const char* what) {
    for (LoopBound bound(100000, kStopBound); !done();) {
      ASSERT_TRUE(bound.next()) << "no " << what;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

TEST_P(EndlessLambdaTest, IsStoppedWhenItsTriggerTypesLambdasChange) {
  enter_lambda_then_change_its_trigger_type(GetParam().body);
  wait_within_stop_bound([&] { return threads.running() == 0; }, "stop within the bound");
  EXPECT_EQ(count("A running lambda was stopped: stopped: the trigger type's lambdas changed"), 1);
  EXPECT_TRUE(log.contains(log::Level::Info, "Stopped lambda trigger type tt: its lambdas changed"));
  EXPECT_EQ(count("Failed running lambda: "), 0);
  EXPECT_EQ(count("Failed running Lambda trigger type: "), 0);
}

INSTANTIATE_TEST_SUITE_P(Scripts, EndlessLambdaTest, testing::ValuesIn(test_support::kEndlessScripts),
                         test_support::endless_name);

// A lambda that returns at once but leaves a finalizer that loops, in a global: its
// state's close runs no script finalizer, so its trigger type's task ends when its
// lambdas change, and the restarted one runs the new lambda.
TEST_F(SchedulerTest, AFinalizerLeftInAGlobalHoldsNoTaskEnd) {
  enter_lambda_then_change_its_trigger_type(
      "entered() keep_me = newproxy(true) getmetatable(keep_me).__gc = function() "
      "local t = os.time() + 60 while os.time() < t and not io.open('" +
      stop.string() + "') do end end");
  for (LoopBound bound(100000, kStopBound); threads.running() != 0;) {
    ASSERT_TRUE(bound.next()) << "the task did not end within the bound";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(log.contains(log::Level::Info, "Stopped lambda trigger type tt: its lambdas changed"));
  scheduler.tick();
  wait_until([&] { return count_containing("saw x") > 0; }, "run of the new lambda");
  EXPECT_EQ(count("Failed running Lambda trigger type: "), 0);
}

// A trigger script waiting between events (here for an hour) is stopped too when
// its trigger type leaves the configuration.
TEST_F(SchedulerTest, ATriggerTypeThatLeavesTheConfigurationIsStoppedInItsPause) {
  const auto mark = files.dir.path() / "pausing";
  files.add_script("t.lua", "{ init = function() end, run = function() io.open('" + mark.string() +
                                "', 'w'):close() require('socket').sleep(3600) end }");
  config.set_id("c1");
  add_trigger_type("tt", "t.lua");
  files.make_current(config);
  scheduler.tick();
  wait_until([&] { return std::filesystem::exists(mark); }, "the pause");

  v1::Config without;
  without.set_id("c2");
  files.make_current(without);
  scheduler.tick();
  for (LoopBound bound(100000, kStopBound); threads.running() != 0;) {
    ASSERT_TRUE(bound.next()) << "not stopped within the bound";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(log.contains(log::Level::Info, "Stopped lambda trigger type tt: it is no longer configured"));
  EXPECT_EQ(count("Failed running Lambda trigger type: "), 0);
}

// A running trigger type follows its lambdas: when the set of lambdas for it
// changes (one added, one removed, one moved to another trigger type), the
// scheduler's next tick stops it and the tick after starts it with the lambdas
// now configured. Trigger types tt and uu each start with one reporting lambda.
struct LambdaChange {
  std::function<void(v1::Config&)> change;
  std::vector<std::string> restarted;
  const char* now_seen;  // a lambda's line that must come after the restart
  const char* now_gone;  // one that must not
};

class LambdaChangeTest : public SchedulerTest, public testing::WithParamInterface<LambdaChange> {};

TEST_P(LambdaChangeTest, AChangeOfItsLambdasRestartsATriggerType) {
  const auto& c = GetParam();
  files.add_script("t.lua", endless("x"));
  files.add_script("u.lua", endless("y"));
  files.add_script("also.lua", "{ handler = function(e) error('also ' .. e.v) end }");
  config.set_id("c1");
  add_trigger_type("tt", "t.lua");
  add_trigger_type("uu", "u.lua");
  add_reporting_lambda("tt");
  add_reporting_lambda("uu");
  files.make_current(config);
  scheduler.tick();
  wait_until([&] { return count_containing("saw x") > 0 && count_containing("saw y") > 0; }, "events");

  config.set_id("c2");
  c.change(config);
  files.make_current(config);
  scheduler.tick();
  const int restarted = static_cast<int>(c.restarted.size());
  wait_until([&] { return threads.running() == 2 - restarted; }, "the changed trigger types' end");
  for (const auto& id : c.restarted) {
    EXPECT_TRUE(log.contains(log::Level::Info, "Stopped lambda trigger type " + id + ": its lambdas changed"));
  }
  EXPECT_EQ(count_containing(": its lambdas changed"), restarted);
  scheduler.tick();
  EXPECT_EQ(count("Created task for lambda trigger type "), 2 + restarted);
  if (c.now_seen) wait_until([&] { return count_containing(c.now_seen) > 0; }, c.now_seen);
  if (c.now_gone) {
    // Both loops give an event about every millisecond: while uu's lambda runs
    // fifty times, tt's old lambda would have run too.
    const int gone = count_containing(c.now_gone);
    const int y = count_containing("saw y");
    wait_until([&] { return count_containing("saw y") >= y + 50; }, "uu's events");
    EXPECT_EQ(count_containing(c.now_gone), gone);
  }
  EXPECT_EQ(count("Failed running Lambda trigger type: "), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Lambdas, LambdaChangeTest,
    testing::Values(
        LambdaChange{[](v1::Config& c) {
                       auto* lambda = c.add_lambdas();
                       lambda->set_id("also");
                       lambda->set_script_file_id("also.lua");
                       lambda->set_trigger_type_id("tt");
                     },
                     {"tt"}, "also x", nullptr},
        LambdaChange{[](v1::Config& c) { c.mutable_lambdas()->DeleteSubrange(0, 1); }, {"tt"}, nullptr, "saw x"},
        LambdaChange{[](v1::Config& c) { c.mutable_lambdas(0)->set_trigger_type_id("uu"); }, {"tt", "uu"}, nullptr,
                     "saw x"},
        // The same lambdas under another configuration: nothing restarts.
        LambdaChange{[](v1::Config&) {}, {}, nullptr, nullptr}));

}  // namespace
}  // namespace brenvo_agent::controller::lambda
