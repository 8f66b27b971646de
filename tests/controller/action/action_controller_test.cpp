/*
 * Tests handle_actions, which makes one pass over the stored actions. For the reboot and shutdown
 * verbs, a pass marks the action attempted and reports it through UpdateAgentAction before asking
 * for power. On success it stores succeeded and records the id as unacked in the data db. On
 * failure it stores and reports the error text instead. The fixture points the settings at a test
 * server that answers Empty.
 */
#include "controller/action/action_controller.hpp"

#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/test_settings.hpp"
#include "support/config_store.hpp"
#include "support/fake_power.hpp"
#include "support/jump_clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace brenvo_agent::controller::action {
namespace {

namespace v1 = brenvo::agent::v1;
using log::Level;
using ::testing::ElementsAre;

// Builds an action with an id, an action_id of "action-" plus the id, and the received flag
// already set, as handle_actions sees it.
v1::AgentAction action(const std::string& id, const std::string& verb) {
  v1::AgentAction out;
  out.set_id(id);
  out.set_action_id("action-" + id);
  out.set_action_verb(verb);
  out.set_received(true);
  return out;
}

class ActionTest : public ::testing::Test {
 protected:
  ActionTest() {
    settings.set_url(server.url());
    settings.set_key("key");
    env.settings = settings.source();
    env.clock = &clock;
    env.power = &power;
    // The data db lives in its own temp dir, and the dereference assumes open succeeded.
    data_db = *datadb::DataDb::open((data_dir.path() / "data").string());
    server.set_reply("UpdateAgentAction", test_support::Reply::of(v1::Empty()));
  }
  // Closes the data db before any member, including its temp dir, is destroyed.
  ~ActionTest() override { (void)data_db->close(); }
  void add(const v1::AgentAction& a) { ASSERT_TRUE(store.db().store_action(a).has_value()); }
  // The context is built anew on each pass, so a change to env.settings, as in the unreachable
  // test, applies to the next pass.
  void pass() { handle_actions(ActionContext{env, store.db(), *data_db}); }
  v1::AgentAction stored(const std::string& id) { return *store.db().find_action(id); }
  // Gives the reported actions in the order the server received them.
  std::vector<v1::AgentAction> reports() {
    std::vector<v1::AgentAction> out;
    for (const auto& call : server.calls("UpdateAgentAction")) {
      out.push_back(call.message<v1::UpdateAgentActionRequest>().agent_action());
    }
    return out;
  }

  test_support::TestServer server;
  api::TestSettings settings;
  test_support::JumpClock clock;
  test_support::FakePower power;
  platform::AgentEnv env;
  test_support::ConfigStore store;
  test_support::TempDir data_dir;
  std::shared_ptr<datadb::DataDb> data_db;
};

TEST_F(ActionTest, RebootIsMarkedReportedRecordedAndRequested) {
  add(action("1", "reboot"));
  test_support::LogCapture logs;
  pass();
  EXPECT_THAT(power.requests(), ElementsAre("reboot"));
  EXPECT_TRUE(stored("1").attempted());
  EXPECT_TRUE(stored("1").succeeded());
  EXPECT_THAT(*data_db->find_unacked_updated_action_ids(), ElementsAre("1"));
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].attempted());
  // This is the copy sent before success was stored, so its flag is still false.
  EXPECT_FALSE(sent[0].succeeded());  // reported before it is marked succeeded
  EXPECT_TRUE(logs.contains(Level::Info, "Rebooting..."));
  ASSERT_FALSE(clock.sleeps().empty());
  EXPECT_EQ(clock.sleeps().back(), std::chrono::milliseconds(250));
  EXPECT_TRUE(store.db().find_unattempted_actions()->empty());
}

TEST_F(ActionTest, ServerHearsOfEachActionBeforeThePowerRequest) {
  std::vector<size_t> power_requests_seen;  // by the server, at each report
  std::mutex seen_mutex;
  // At each report the hook records how many power requests were already made. A result of 0 then
  // 1 shows that each report comes before its own request. The mutex guards the vector shared
  // between the hook and the test.
  server.set_reply_hook("UpdateAgentAction", [&](const test_support::RecordedCall&) {
    std::lock_guard lock(seen_mutex);
    power_requests_seen.push_back(power.requests().size());
    return test_support::Reply::of(v1::Empty());
  });
  add(action("1", "reboot"));
  add(action("2", "shutdown"));
  pass();
  // The shutdown verb is asked for as "poweroff".
  EXPECT_THAT(power.requests(), ElementsAre("reboot", "poweroff"));
  std::lock_guard lock(seen_mutex);
  EXPECT_THAT(power_requests_seen, ElementsAre(0u, 1u));
}

TEST_F(ActionTest, FailedPowerRequestIsStoredWithoutOneLineFeedAndReportedAgain) {
  struct Case {
    std::string verb;
    std::string error;
    std::string kept;
    std::string line;
  };
  // In the first case only one of the two trailing line feeds is dropped, and the logged line
  // keeps the other. In the second, the bad byte comes back as the sequence shown in kept, in both
  // the stored log and the logged line.
  const std::vector<Case> cases = {
      {"reboot", "Failed to reboot\n\n", "Failed to reboot\n", "Error on reboot attempt: Failed to reboot\n"},
      {"shutdown", "bad \xff byte\n", "bad \xef\xbf\xbd byte", "Error on shutdown attempt: bad \xef\xbf\xbd byte"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto id = std::to_string(++n);
    power.fail_with(c.error);
    add(action(id, c.verb));
    test_support::LogCapture logs;
    pass();
    EXPECT_TRUE(logs.contains(Level::Error, c.line)) << c.verb;
    EXPECT_TRUE(stored(id).attempted());
    EXPECT_FALSE(stored(id).succeeded());
    EXPECT_EQ(stored(id).log(), c.kept);
    EXPECT_EQ(reports().back().log(), c.kept);
    EXPECT_TRUE(logs.contains(Level::Debug, "Updated API server with updated action"));
  }
  // Each failed action is reported twice, once when attempted and again with its error, so two
  // cases make four reports.
  EXPECT_EQ(reports().size(), 4u);
  // A failed action is never recorded as unacked.
  EXPECT_TRUE(data_db->find_unacked_updated_action_ids()->empty());
}

TEST_F(ActionTest, OtherVerbsStayUnattemptedAndSilent) {
  // Verbs match exactly, so case, a trailing space or an empty verb leave the action alone. Each
  // action's id is its verb.
  for (const auto* verb : {"Reboot", "reboot ", "update", ""}) add(action(verb, verb));
  test_support::LogCapture logs;
  pass();
  EXPECT_TRUE(power.requests().empty());
  EXPECT_TRUE(server.calls().empty());
  EXPECT_EQ(store.db().find_unattempted_actions()->size(), 4u);
  EXPECT_FALSE(logs.contains(Level::Info, "Performing action: "));
}

TEST_F(ActionTest, SuccessfulRequestDoesNotEndThePass) {
  add(action("1", "reboot"));
  add(action("2", "shutdown"));
  pass();
  EXPECT_THAT(power.requests(), ElementsAre("reboot", "poweroff"));
  EXPECT_EQ(reports().size(), 2u);
}

TEST_F(ActionTest, UnreachableServerLeavesTheActionAttemptedAndThePowerAlone) {
  api::TestSettings offline;
  // A URL with no server behind it, so the report fails before any power request.
  offline.set_url("http://127.0.0.1:1");
  offline.set_key("key");
  env.settings = offline.source();
  add(action("1", "reboot"));
  test_support::LogCapture logs;
  pass();
  EXPECT_TRUE(power.requests().empty());
  EXPECT_TRUE(stored("1").attempted());
  EXPECT_FALSE(stored("1").succeeded());
  EXPECT_TRUE(logs.contains(Level::Error, "Failed handling reboot action: "));
  // The action is already attempted, so later passes skip it.
  pass();  // never tried again
  EXPECT_TRUE(power.requests().empty());
}

}  // namespace
}  // namespace brenvo_agent::controller::action
