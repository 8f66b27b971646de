#include "controller/lambda/scheduler.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "controller/lambda/lambda_files.hpp"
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

  // Waits (bounded) until `n` trigger-type tasks have ended in all.
  void wait_for_ended(int n) {
    for (LoopBound bound(20000); count("Failed running Lambda trigger type: ") < n;) {
      ASSERT_TRUE(bound.next()) << "tasks did not end";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  LogCapture log{log::Level::Debug};
  test_support::LambdaFiles files;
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

TEST_F(SchedulerTest, ARemovedTriggerTypeKeepsRunningUntilItEndsAndIsNotStartedAgain) {
  const auto stop = files.dir.path() / "stop";
  files.add_script("t.lua", "{ init = function() end, run = function() while not io.open('" + stop.string() +
                                "') do require('socket').sleep(0.001) coroutine.yield({}) end end }");
  config.set_id("c1");
  add_trigger_type("tt", "t.lua");
  files.make_current(config);
  scheduler.tick();

  v1::Config without;
  without.set_id("c2");
  files.make_current(without);
  scheduler.tick();
  EXPECT_EQ(count("Failed running Lambda trigger type: "), 0);  // still running
  std::ofstream(stop.string()) << "";
  wait_for_ended(1);
  scheduler.tick();
  scheduler.tick();
  EXPECT_EQ(count("Cleaned up after terminated thread for lambda trigger type tt"), 1);
  EXPECT_EQ(count("Created task for lambda trigger type tt"), 1);
  EXPECT_TRUE(log.contains(log::Level::Error, "Failed running Lambda trigger type: error converting Lua nil to table"));
}

}  // namespace
}  // namespace brenvo_agent::controller::lambda
