// Runs the real binary with a stored configuration that names a lambda trigger
// type, and sees its lambda run on the machine.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "configdb/config_db.hpp"
#include "proto/messages.hpp"
#include "support/agent_machine.hpp"
#include "support/loop_bound.hpp"
#include "support/read_file.hpp"

using namespace brenvo_agent;
using namespace brenvo_agent::test_support;
using namespace std::chrono_literals;
namespace v1 = brenvo::agent::v1;

namespace {

// Gives one event, then ends; the scheduler starts it again every 5 s.
constexpr const char* kTrigger = "{ init = function(c, p) end, run = function(c, p) return {greeting = 'hello'} end }";
// Appends what it was given to a file in /var/lib/brenvo as the agent sees it.
constexpr const char* kLambda = R"({ handler = function(event, context)
  local f = assert(io.open('/var/lib/brenvo/lambda-out', 'a'))
  f:write(event.greeting, ' ', require('crc16').compute('123456789'), '\n')
  f:close()
end })";

// Trigger types that fail in ways a script must never turn into the agent's end:
// each is logged and started again at the next tick.
constexpr std::pair<const char*, const char*> kBadTriggers[] = {
    {"hog", "{ init = function(c, p) end, run = function(c, p) local t = {} "
            "for i = 1, 64 do t[i] = string.rep('x', 8 * 1024 * 1024, tostring(i)) end end }"},
    {"quitter", "{ init = function(c, p) os.exit(3) end, run = function(c, p) end }"},
    {"thrower", "{ init = function(c, p) error('thrown on purpose') end, run = function(c, p) end }"},
};
// Returns what cannot become JSON; the lambda after it still runs.
constexpr const char* kBadLambda = "{ handler = function(event, context) return function() end end }";

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

void store_script(configdb::ConfigDb& db, const std::filesystem::path& files, const std::string& id,
                  const std::string& text) {
  std::filesystem::create_directories(files);
  std::ofstream(files / id) << text;
  v1::FileInfo info;
  info.set_id(id);
  info.set_size(static_cast<std::uint32_t>(text.size()));
  ASSERT_TRUE(db.store_file_info(info));
}

}  // namespace

TEST(LambdaProcess, ATriggerTypeRunsItsLambdaOnTheMachine) {
  BRENVO_SKIP_WITHOUT_NAMESPACES();
  AgentMachine machine;
  {
    auto db = configdb::ConfigDb::open((machine.var_lib_brenvo() / "agent-config.db").string()).value();
    const auto files = machine.var_lib_brenvo() / "files";
    store_script(*db, files, "trigger.lua", kTrigger);
    store_script(*db, files, "lambda.lua", kLambda);
    store_script(*db, files, "bad-lambda.lua", kBadLambda);
    v1::Config config;
    config.set_id("cfg-1");
    auto* trigger_type = config.add_lambda_trigger_types();
    trigger_type->set_id("tt");
    trigger_type->set_script_file_id("trigger.lua");
    for (const auto& [id, script] : kBadTriggers) {
      store_script(*db, files, std::string(id) + ".lua", script);
      auto* bad = config.add_lambda_trigger_types();
      bad->set_id(id);
      bad->set_script_file_id(std::string(id) + ".lua");
    }
    auto* bad_lambda = config.add_lambdas();
    bad_lambda->set_id("l0");
    bad_lambda->set_script_file_id("bad-lambda.lua");
    bad_lambda->set_trigger_type_id("tt");
    auto* lambda = config.add_lambdas();
    lambda->set_id("l1");
    lambda->set_script_file_id("lambda.lua");
    lambda->set_trigger_type_id("tt");
    ASSERT_TRUE(db->store_desired_config(config));
    ASSERT_TRUE(db->store_current_config_id("cfg-1"));
  }
  auto agent = machine.start({"--systemd", "--debug"}, {{"API_URL", "http://127.0.0.1:1"}, {"API_KEY", "k"}});
  const auto out = machine.var_lib_brenvo() / "lambda-out";
  // Every trigger type runs twice: the bad ones are retried and the good one keeps
  // delivering to its lambdas.
  const auto everything_twice = [&] {
    const auto err = agent->stderr_so_far();
    return count(test_support::read_file(out), "hello") >= 2 && count(err, "not enough memory") >= 2 &&
           count(err, "os.exit is not available") >= 2 && count(err, "thrown on purpose") >= 2;
  };
  // The bound is generous: the memory hog fills 64 MiB at each start, which takes
  // seconds under emulation, and restarts follow the 5 s tick.
  for (LoopBound bound(30000, 300s); !everything_twice();) {
    ASSERT_TRUE(bound.next()) << agent->stderr_so_far();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(agent->wait_for_stderr("Failed running Lambda trigger type: cannot resume inactive coroutine", 60s))
      << agent->stderr_so_far();
  ASSERT_TRUE(agent->signal(SIGTERM));
  const auto result = agent->wait();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_TRUE(test_support::read_file(out).starts_with("hello 12739\nhello 12739\n")) << test_support::read_file(out);
  EXPECT_GE(count(result.err, "[ERROR] [controller::lambda::run_event_loop] Failed running lambda: "), 2u) << result.err;
  for (const auto& [id, script] : kBadTriggers) {
    EXPECT_GE(count(result.err, std::string("Created task for lambda trigger type ") + id + "\n"), 2u) << id;
  }
  for (const char* cause : {"not enough memory", "os.exit is not available to scripts", "thrown on purpose"}) {
    EXPECT_GE(count(result.err, cause), 2u) << cause << "\n" << result.err;
  }
  EXPECT_NE(result.err.find("[DEBUG] [controller::lambda] Created task for lambda trigger type tt\n"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("[ERROR] [controller::lambda] Failed running Lambda trigger type: cannot resume inactive "
                            "coroutine\n"),
            std::string::npos)
      << result.err;
}

namespace {

// An event about every 200 ms, for as long as the agent runs.
constexpr const char* kEndlessTrigger = R"({ init = function(c, p) end, run = function(c, p)
  local n = 0
  while true do
    n = n + 1
    coroutine.yield({n = n})
    require('socket').sleep(0.2)
  end
end })";
// Each lambda of one event, in order: a recursion through a C function, 3,000
// levels deep, that must not take the agent's thread stack, and fails (with Lua's
// "stack overflow" where the stack runs out first, else with its own error); one
// that fills its state up to the memory cap; and one that writes the event's
// number, which must go on for every event.
constexpr std::pair<const char*, const char*> kEventLambdas[] = {
    {"deep", R"({ handler = function(event)
  local function deep(n)
    if n == 0 then return 'x' end
    return (string.gsub('x', 'x', function() return deep(n - 1) end))
  end
  deep(3000)
  error('recursed 3000 levels deep')
end })"},
    {"hog", "{ handler = function(event) local t = {} for i = 1, 1e9 do t[i] = string.rep('x', 64) .. i end end }"},
    {"good", R"({ handler = function(event)
  local f = assert(io.open('/var/lib/brenvo/lambda-out', 'a'))
  f:write(event.n, '\n')
  f:close()
end })"},
};

}  // namespace

TEST(LambdaProcess, LambdasThatRecurseDeeplyOrExhaustMemoryAreLoggedAndTheNextOneStillDelivers) {
  BRENVO_SKIP_WITHOUT_NAMESPACES();
  // Each event fills a state to its cap; under emulation, where that costs about
  // ten times its native time, the test watches 2 events instead of 3.
  constexpr int kEvents = BRENVO_TESTS_EMULATED ? 2 : 3;
  std::string delivered;
  for (int n = 1; n <= kEvents; ++n) delivered += std::to_string(n) + "\n";
  AgentMachine machine;
  {
    auto db = configdb::ConfigDb::open((machine.var_lib_brenvo() / "agent-config.db").string()).value();
    const auto files = machine.var_lib_brenvo() / "files";
    store_script(*db, files, "trigger.lua", kEndlessTrigger);
    v1::Config config;
    config.set_id("cfg-1");
    auto* trigger_type = config.add_lambda_trigger_types();
    trigger_type->set_id("tt");
    trigger_type->set_script_file_id("trigger.lua");
    for (const auto& [id, script] : kEventLambdas) {
      store_script(*db, files, std::string(id) + ".lua", script);
      auto* lambda = config.add_lambdas();
      lambda->set_id(id);
      lambda->set_script_file_id(std::string(id) + ".lua");
      lambda->set_trigger_type_id("tt");
    }
    ASSERT_TRUE(db->store_desired_config(config));
    ASSERT_TRUE(db->store_current_config_id("cfg-1"));
  }
  auto agent = machine.start({"--systemd", "--debug"}, {{"API_URL", "http://127.0.0.1:1"}, {"API_KEY", "k"}});
  const auto out = machine.var_lib_brenvo() / "lambda-out";
  for (LoopBound bound(30000, 300s); !read_file(out).starts_with(delivered);) {
    ASSERT_TRUE(bound.next()) << "lambda-out: " << read_file(out) << "\n" << agent->stderr_so_far();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(agent->signal(SIGTERM));
  const auto result = agent->wait();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.term_signal, 0) << result.err;
  // Two failures for each event: the recursion's, then the memory error.
  constexpr const char* kFailed = "[ERROR] [controller::lambda::run_event_loop] Failed running lambda: ";
  EXPECT_GE(count(result.err, kFailed), 2u * kEvents) << result.err;
  EXPECT_GE(count(result.err, std::string(kFailed) + "memory error: not enough memory"), size_t{kEvents}) << result.err;
  EXPECT_EQ(count(result.err, "Failed running Lambda trigger type"), 0u) << result.err;
  EXPECT_EQ(count(result.err, "Created task for lambda trigger type tt\n"), 1u) << result.err;
}
