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

void store_script(configdb::ConfigDb& db, const std::filesystem::path& files, const std::string& id,
                  const std::string& text) {
  std::filesystem::create_directories(files);
  std::ofstream(files / id) << text;
  v1::FileInfo info;
  info.set_id(id);
  info.set_size(static_cast<std::uint32_t>(text.size()));
  ASSERT_TRUE(db.store_file_info(info));
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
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
    v1::Config config;
    config.set_id("cfg-1");
    auto* trigger_type = config.add_lambda_trigger_types();
    trigger_type->set_id("tt");
    trigger_type->set_script_file_id("trigger.lua");
    auto* lambda = config.add_lambdas();
    lambda->set_id("l1");
    lambda->set_script_file_id("lambda.lua");
    lambda->set_trigger_type_id("tt");
    ASSERT_TRUE(db->store_desired_config(config));
    ASSERT_TRUE(db->store_current_config_id("cfg-1"));
  }
  auto agent = machine.start({"--systemd", "--debug"}, {{"API_URL", "http://127.0.0.1:1"}, {"API_KEY", "k"}});
  const auto out = machine.var_lib_brenvo() / "lambda-out";
  for (LoopBound bound(3000, 30s); !std::filesystem::exists(out);) {
    ASSERT_TRUE(bound.next()) << agent->stderr_so_far();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(agent->wait_for_stderr("Failed running Lambda trigger type: cannot resume inactive coroutine", 10s))
      << agent->stderr_so_far();
  ASSERT_TRUE(agent->signal(SIGTERM));
  const auto result = agent->wait();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_TRUE(read_all(out).starts_with("hello 12739\n")) << read_all(out);
  EXPECT_NE(result.err.find("[DEBUG] [controller::lambda] Created task for lambda trigger type tt\n"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("[ERROR] [controller::lambda] Failed running Lambda trigger type: cannot resume inactive "
                            "coroutine\n"),
            std::string::npos)
      << result.err;
}
