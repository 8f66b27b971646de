// Runs the real binary against a real gRPC server on loopback and follows each
// road of the start-up exchange to its exit status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "configdb/config_db.hpp"
#include "proto/messages.hpp"
#include "support/agent_machine.hpp"
#include "support/test_server.hpp"

using namespace brenvo_agent;
using namespace brenvo_agent::test_support;
using namespace std::chrono_literals;
namespace v1 = brenvo::agent::v1;

namespace {

// Every agent these tests start gets this key through API_KEY, and the exchange test checks that
// each Startup and GetConfig call carries it as "Bearer " followed by this value.
constexpr const char* kKey = "test-key-123";
// Port 1 on loopback: the tests that use this URL expect the connection to fail with Unavailable,
// so start-up takes its no-connectivity road.
constexpr const char* kUnreachable = "http://127.0.0.1:1";

// A machine of its own: the agent at its default paths, bound to temporary
// directories, and the server URL.
class Machine {
 public:
  // Each Machine owns its own AgentMachine. The URL is kept only so that env() can hand it to the
  // agent.
  explicit Machine(std::string url) : url_(std::move(url)) {}
  // Path of the agent's configuration database under its var/lib folder. config_db() opens this
  // same file from the test process.
  std::string config_db_path() const { return (machine_.var_lib_brenvo() / "agent-config.db").string(); }
  std::filesystem::path var_lib_brenvo() const { return machine_.var_lib_brenvo(); }

  // Only the URL and the key are set here. Tests that need a different environment copy this map
  // and edit the copy.
  EnvChanges env() const { return {{"API_URL", url_}, {"API_KEY", kKey}}; }
  std::unique_ptr<NamespacedAgent> start(bool systemd = true) const { return start(systemd, env()); }
  // --trace is always passed so that the DEBUG and TRACE lines the tests wait for are printed.
  // --systemd changes the log format from "[ERROR] [target]" to a timestamped "[...Z ERROR
  // target]", as the no-connectivity test shows.
  std::unique_ptr<NamespacedAgent> start(bool systemd, const EnvChanges& env) const {
    std::vector<std::string> args{"--trace"};
    if (systemd) args.push_back("--systemd");
    return machine_.start(args, env);
  }
  // Writes agent.toml for this machine. It is called either before start or while a running agent
  // waits for its key.
  void write_settings(const std::string& toml) const { machine_.write_settings("agent.toml", toml); }
  // Opens the configuration database in this process; the agent must not run.
  std::shared_ptr<configdb::ConfigDb> config_db() const {
    auto db = configdb::ConfigDb::open(config_db_path());
    EXPECT_TRUE(db.has_value());
    return db ? *db : nullptr;
  }
  // Stores a config with agent id "agent-7" as desired, then marks its id as current, in that
  // order. The exchange test expects "agent-7" in the Startup request. A failed ASSERT here
  // returns only from this helper.
  void store_current_config(const std::string& id) const {
    auto db = config_db();
    v1::Config config;
    config.set_id(id);
    config.set_agent_id("agent-7");
    ASSERT_TRUE(db->store_desired_config(config));
    ASSERT_TRUE(db->store_current_config_id(id));
  }

 private:
  AgentMachine machine_;
  std::string url_;
};

// The id in this answer is the config the server wants the agent to have. If it differs from the
// agent's current id, the agent fetches it.
v1::StartupResponse startup_answer(const std::string& config_id) {
  v1::StartupResponse response;
  response.set_config_id(config_id);
  return response;
}

// "agent-9" differs from the stored "agent-7", so a test can tell a fetched config from a stored
// one. The file id lets a test check that the whole message was stored.
v1::Config config_with_id(const std::string& id) {
  v1::Config config;
  config.set_id(id);
  config.set_agent_id("agent-9");
  config.add_file_ids("file-1");
  return config;
}

// Requires a newline right after the text, so it matches the end of a line but not its start. For
// example, "abc" is found in "x abc\n".
bool has_line(const std::string& err, const std::string& line) { return err.find(line + "\n") != std::string::npos; }

// Waits for the steady state, then ends the agent with SIGTERM.
ProcessResult stop_when_running(NamespacedAgent& agent, const std::string& last_startup_line) {
  // The signal is sent even if the wait timed out, so wait() always reaps the process. The stderr
  // seen so far is printed on a timeout.
  EXPECT_TRUE(agent.wait_for_stderr(last_startup_line, 60s)) << agent.stderr_so_far();
  EXPECT_TRUE(agent.signal(SIGTERM));
  return agent.wait();
}

}  // namespace

TEST(StartupProcess, BadSettingsAndUnopenableDatabaseExitOne) {
  BRENVO_SKIP_WITHOUT_NAMESPACES();
  Machine machine(kUnreachable);
  auto env = machine.env();
  env["API_URL"] = "no-slash-here";
  // A URL without a slash is rejected before any logging, so stderr begins with "Error: ".
  auto bad_settings = machine.start(false, env)->wait();
  EXPECT_EQ(bad_settings.exit_status, 1);
  EXPECT_TRUE(bad_settings.err.starts_with("Error: ")) << bad_settings.err;

  // Points the database into a folder that does not exist. Trace lines come first here, so "Error:
  // " is looked for at the start of a later line.
  machine.write_settings("configdb_path = \"/var/lib/brenvo/missing/config.db\"\n");
  auto no_db = machine.start()->wait();
  EXPECT_EQ(no_db.exit_status, 1);
  EXPECT_NE(no_db.err.find("\nError: "), std::string::npos) << no_db.err;
}

TEST(StartupProcess, NoConnectivityAndNoConfigurationExitsSix) {
  BRENVO_SKIP_WITHOUT_NAMESPACES();
  Machine machine(kUnreachable);
  // Both log formats are run on the same machine. No config is stored either time, so both runs
  // end with status 6.
  for (bool systemd : {true, false}) {
    auto result = machine.start(systemd)->wait();
    EXPECT_EQ(result.exit_status, 6) << result.err;
    if (systemd) {
      EXPECT_NE(result.err.find("[ERROR] [brenvo_agent] Failed upgrading connection to gRPC: Status { code: Unavailable"),
                std::string::npos)
          << result.err;
      EXPECT_TRUE(has_line(result.err,
                           "[ERROR] [brenvo_agent] Agent terminating because it has no connectivity and no initial configuration"));
    } else {
      // The plain format puts a timestamp ending in Z before the level, matched by \S+Z.
      EXPECT_TRUE(std::regex_search(
          result.err, std::regex(R"(\[\S+Z ERROR brenvo_agent\] Agent terminating because it has no connectivity and no initial configuration\n)")))
          << result.err;
    }
  }
}

TEST(StartupProcess, NoConnectivityWithStoredConfigurationGoesOn) {
  BRENVO_SKIP_WITHOUT_NAMESPACES();
  Machine machine(kUnreachable);
  machine.store_current_config("cfg-1");
  auto agent = machine.start();
  // The configuration in use is logged after the permission, as the last line of start-up.
  auto result = stop_when_running(*agent, "[DEBUG] [brenvo_agent] Using Config { id: \"cfg-1\"");
  EXPECT_EQ(result.exit_status, 0);
  // The agent's own handler logs this on SIGTERM, and the run ends with status 0.
  EXPECT_TRUE(has_line(result.err, "[INFO] [brenvo_agent] Detected Ctrl+C, SIGTERM, or SIGHUP"));
  EXPECT_TRUE(has_line(result.err,
                       "[INFO] [brenvo_agent] Allowing startup without connectivity because agent has an initial configuration"))
      << result.err;
}

// The server names cfg-2 while cfg-1 is current, so start-up must fetch cfg-2 with GetConfig and
// store it as desired.
TEST(StartupProcess, NewConfigurationIsFetchedAndStoredAsDesired) {
  BRENVO_SKIP_WITHOUT_NAMESPACES();
  TestServer server;
  server.set_reply("Startup", Reply::of(startup_answer("cfg-2")));
  server.set_reply("GetConfig", Reply::of(config_with_id("cfg-2")));
  Machine machine(server.url());
  machine.store_current_config("cfg-1");
  auto agent = machine.start();
  // The agent still runs with cfg-1 after the fetch, so this line marks the end of start-up.
  auto result = stop_when_running(*agent, "Using Config { id: \"cfg-1\"");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_TRUE(has_line(result.err, R"([DEBUG] [brenvo_agent] got: Some("cfg-2"))"));
  EXPECT_NE(result.err.find(R"([DEBUG] [brenvo_agent] Got desired Config { id: "cfg-2")"), std::string::npos);

  // The controllers started after start-up may call too (GetFileInfo for file-1).
  auto calls = server.calls();
  // Only the two start-up calls are kept. They must come in order, and the GetConfig must ask for
  // the id from the Startup answer.
  std::erase_if(calls, [](const auto& call) { return call.method != "Startup" && call.method != "GetConfig"; });
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "Startup");
  EXPECT_EQ(calls[0].message<v1::StartupRequest>().agent_id(), "agent-7");
  EXPECT_EQ(calls[1].method, "GetConfig");
  EXPECT_EQ(calls[1].message<v1::GetConfigRequest>().config_id(), "cfg-2");
  for (const auto& call : calls) EXPECT_EQ(call.metadata_value("authorization"), std::string("Bearer ") + kKey);

  auto db = machine.config_db();
  EXPECT_EQ(db->find_desired_config_id().value_or(""), "cfg-2");
  EXPECT_EQ(db->find_current_config_id().value_or(""), "cfg-1");  // start-up never activates
  // The fetched message is stored whole, including its file ids.
  EXPECT_EQ(db->find_desired_config().value()->file_ids(0), "file-1");
}

// An empty id is not taken as "no config": it is fetched with GetConfig("") and stored as the
// desired id "".
TEST(StartupProcess, EmptyStartupIdIsFetchedLikeAnyOther) {
  BRENVO_SKIP_WITHOUT_NAMESPACES();
  TestServer server;
  server.set_reply("Startup", Reply::of(startup_answer("")));
  server.set_reply("GetConfig", Reply::of(config_with_id("")));
  Machine machine(server.url());
  // A configuration in force makes start-up log it after the store, which tells
  // the test the fetched one is on disk.
  machine.store_current_config("cfg-0");
  auto agent = machine.start();
  auto result = stop_when_running(*agent, "Using Config { id: \"cfg-0\"");
  EXPECT_EQ(result.exit_status, 0);
  ASSERT_EQ(server.calls("GetConfig").size(), 1u);
  EXPECT_EQ(server.calls("GetConfig")[0].message<v1::GetConfigRequest>().config_id(), "");
  auto db = machine.config_db();
  EXPECT_EQ(db->find_desired_config_id().value(), "");
  // "agent-9" shows that the desired config is the fetched one, not the stored one with "agent-7".
  EXPECT_EQ(db->find_desired_config().value()->agent_id(), "agent-9");
}

// The Startup answer equals the current id, so no GetConfig is made and start-up logs that it
// already has it.
TEST(StartupProcess, KnownConfigurationIsNotFetched) {
  BRENVO_SKIP_WITHOUT_NAMESPACES();
  TestServer server;
  server.set_reply("Startup", Reply::of(startup_answer("cfg-1")));
  Machine machine(server.url());
  machine.store_current_config("cfg-1");
  auto agent = machine.start();
  auto result = stop_when_running(*agent, "Already have desired config cfg-1");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_TRUE(server.calls("GetConfig").empty());
}

TEST(StartupProcess, FailuresOfTheExchangeEndWithTheirStatus) {
  BRENVO_SKIP_WITHOUT_NAMESPACES();
  struct Case {
    const char* name;
    int status;
    std::string line;
  };
  // Each stage of the exchange has its own exit status and error line: lookup 7, request 8, store
  // 9.
  const Case cases[] = {
      {"lookup", 7, "[ERROR] [brenvo_agent] Failed looking up config: Value not compatible"},
      {"request", 8, "[ERROR] [brenvo_agent] Failed requesting new config: Status { code: NotFound, message: \"no such config\""},
      {"store", 9, "[ERROR] [brenvo_agent] Failed storing desired config: "},
  };
  for (const auto& c : cases) {
    // A fresh server and machine per case, so no stored state carries over from one case to the
    // next.
    TestServer server;
    Machine machine(server.url());
    // Copied into a std::string so that == compares text rather than pointers.
    const std::string name = c.name;
    server.set_reply("Startup", Reply::of(startup_answer("cfg-3")));
    if (name == "lookup") {
      // Only a current id is written here, with no desired config behind it.
      auto db = machine.config_db();
      ASSERT_TRUE(db->store_current_config_id("bad\xff"));  // an id that is not UTF-8 cannot be read back
    } else if (name == "request") {
      server.set_reply("GetConfig", Reply::failure(grpc::StatusCode::NOT_FOUND, "no such config"));
    } else {
      // LMDB keys hold at most 511 bytes, so this id cannot be stored.
      server.set_reply("GetConfig", Reply::of(config_with_id(std::string(600, 'x'))));
    }
    // No signal is sent: each case must end on its own.
    auto result = machine.start()->wait();
    EXPECT_EQ(result.exit_status, c.status) << name << "\n" << result.err;
    EXPECT_NE(result.err.find(c.line), std::string::npos) << name << "\n" << result.err;
  }
}

TEST(StartupProcess, SignalAfterKeyWaitClosesTheDataDatabase) {
  BRENVO_SKIP_WITHOUT_NAMESPACES();
  TestServer server;
  server.set_reply("Startup", Reply::of(startup_answer("cfg-1")));
  Machine machine(server.url());
  machine.store_current_config("cfg-1");
  auto env = machine.env();
  // The key is taken out of the environment, so the agent stops and waits for one.
  env["API_KEY"] = std::nullopt;
  auto agent = machine.start(true, env);
  ASSERT_TRUE(agent->wait_for_stderr("Waiting for an API Key", 60s));
  // The key comes in through the settings file while the agent waits. Reaching "Already have
  // desired config" shows that it was picked up.
  machine.write_settings(std::string("api_key = \"") + kKey + "\"\n");
  auto result = stop_when_running(*agent, "Already have desired config cfg-1");
  EXPECT_EQ(result.exit_status, 0);
  // The running agent's handler, not the key wait's, answered: it flushed the data db.
  EXPECT_NE(result.err.find("[TRACE] [datadb] close()"), std::string::npos) << result.err;
}

// The folders the agent makes get their modes from the agent, not from the
// umask it was started with (the unit sets none).
TEST(StartupProcess, FoldersTheAgentMakesDoNotDependOnTheUmaskItGets) {
  BRENVO_SKIP_WITHOUT_NAMESPACES();
  TestServer server;
  server.set_reply("Startup", Reply::of(startup_answer("cfg-1")));
  Machine machine(server.url());
  machine.store_current_config("cfg-1");
  // umask(0) is set in the test process only around start, so the agent inherits 0 while the rest
  // of the test keeps its old mask.
  const mode_t before = ::umask(0);
  auto agent = machine.start();
  ::umask(before);
  auto result = stop_when_running(*agent, "Already have desired config cfg-1");
  EXPECT_EQ(result.exit_status, 0);
  const auto data_db = machine.var_lib_brenvo() / "agent-data.db";
  struct stat status {};
  ASSERT_EQ(::stat(data_db.c_str(), &status), 0);
  // The 07777 mask keeps the setuid, setgid and sticky bits too, so the mode must be exactly 0755.
  EXPECT_EQ(status.st_mode & 07777, 0755u);
}

TEST(StartupProcess, LibraryRecordsNeverReachTheOutput) {
  BRENVO_SKIP_WITHOUT_NAMESPACES();
  TestServer server;
  // The failed Startup with no stored config ends with status 6, as in the loopback test.
  server.set_reply("Startup", Reply::failure(grpc::StatusCode::UNAVAILABLE, "down"));
  Machine machine(server.url());
  auto env = machine.env();
  // These variables ask the gRPC library for its own verbose records. The check below requires
  // that none of them appear on stderr.
  env["GRPC_VERBOSITY"] = "DEBUG";
  env["GRPC_TRACE"] = "all";
  auto result = machine.start(true, env)->wait();
  EXPECT_EQ(result.exit_status, 6);
  // Every stderr line must be "[LEVEL] [target] text", with the target made of lowercase letters,
  // digits, underscores and colons.
  const std::regex own_line(R"(\[(ERROR|WARN|INFO|DEBUG|TRACE)\] \[[a-z_:0-9]+\] .*)");
  std::istringstream lines(result.err);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_match(line, own_line)) << line;
}
