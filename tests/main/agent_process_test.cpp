// Runs the real binary: exit statuses, line forms and the API-key wait.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>

#include "support/agent_machine.hpp"

using namespace brenvo_agent::test_support;
using namespace std::chrono_literals;

namespace {

// An environment with no key anywhere.
EnvChanges no_key_env() { return {{"API_KEY", std::nullopt}, {"API_URL", std::nullopt}, {"GRPC_VERBOSITY", "DEBUG"}}; }

}  // namespace

// Neither flag starts anything: --version prints only its line to stdout with an empty stderr, and
// --help exits 0 with both its usage and its flag sections in the text.
TEST(AgentProcess, VersionAndHelpTouchNothing) {
  BRENVO_SKIP_WITHOUT_NAMESPACES();
  AgentMachine machine;
  auto version = machine.run({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, "brenvo-agent 1.5.4\n");
  EXPECT_EQ(version.err, "");
  auto help = machine.run({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.out.find("USAGE:"), std::string::npos);
  EXPECT_NE(help.out.find("FLAGS:"), std::string::npos);
}

// The machine's /dev holds only a fixed set of entries plus what add_device maps in. A plain file
// mapped as i2c-1 is listed under that name and read back unchanged, and ptmx must be a character
// device. The output ends with "plain file" and no newline because the file was written without
// one.
TEST(AgentProcess, MachineHasItsOwnDev) {
  BRENVO_SKIP_WITHOUT_NAMESPACES();
  AgentMachine machine;
  const auto fake_bus = machine.bin() / "not-a-bus";
  std::ofstream(fake_bus) << "plain file";
  machine.add_device("i2c-1", fake_bus);
  auto listing = machine.run_command({"/bin/sh", "-c", "ls -A /dev && cat /dev/i2c-1 && test -c /dev/ptmx"});
  EXPECT_EQ(listing.exit_status, 0) << listing.err;
  EXPECT_EQ(listing.out, "fd\ni2c-1\nnull\nptmx\npts\ntty\nurandom\nzero\nplain file");
}

// Only the start of stderr is compared, since the usage text follows the error line. Each case
// must also exit 1 with nothing on stdout.
TEST(AgentProcess, UsageErrorsExitOne) {
  BRENVO_SKIP_WITHOUT_NAMESPACES();
  AgentMachine machine;
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--debug", "--debug"}, "error: The argument '--debug' was provided more than once, but cannot be used multiple times"},
      {{"--verbose"}, "error: Found argument '--verbose' which wasn't expected, or isn't valid in this context"},
  };
  for (const auto& [args, want] : cases) {
    auto result = machine.run(args);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(want)) << result.err;
  }
}

// With no key the agent waits, and each of SIGINT, SIGTERM and SIGHUP ends that wait with status 0
// in both log forms. The --systemd form has plain level tags and no time stamps, so it is compared
// whole. The other form carries UTC stamps and is matched by a pattern.
TEST(AgentProcess, KeyWaitEndsWithStatusZeroOnEachSignalInBothForms) {
  BRENVO_SKIP_WITHOUT_NAMESPACES();
  AgentMachine machine;
  for (bool systemd : {true, false}) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      std::vector<std::string> args;
      if (systemd) args.push_back("--systemd");
      auto agent = machine.start(args, no_key_env());
      // The signal goes out only once the wait line is on stderr, so it is handled during the wait
      // and not during start-up.
      ASSERT_TRUE(agent->wait_for_stderr("Waiting for an API Key", 60s)) << agent->stderr_so_far();
      ASSERT_TRUE(agent->signal(sig));
      auto result = agent->wait();
      EXPECT_EQ(result.exit_status, 0) << sig;
      if (systemd) {
        EXPECT_EQ(result.err,
                  "[INFO] [brenvo_agent] Brenvo Agent 1.5.4+8\n"
                  "[WARN] [brenvo_agent] Waiting for an API Key to be configured in /etc/brenvo/agent\n"
                  "[INFO] [brenvo_agent] Detected Ctrl+C, SIGTERM, or SIGHUP\n");
      } else {
        // Only the first line's stamp is spelled out digit by digit. Later lines accept any run of
        // non-space characters ending in Z. Note the two spaces after the level word.
        const std::regex form(
            R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  brenvo_agent\] Brenvo Agent 1\.5\.4\+8
\[\S+Z WARN  brenvo_agent\] Waiting for an API Key to be configured in /etc/brenvo/agent
\[\S+Z INFO  brenvo_agent\] Detected Ctrl\+C, SIGTERM, or SIGHUP
)");
        EXPECT_TRUE(std::regex_match(result.err, form)) << result.err;
      }
    }
  }
}

// Writing a key into the settings file while the agent waits lets it carry on without a restart,
// so the settings are read again during the wait.
TEST(AgentProcess, KeyWaitRereadsSettingsUntilAKeyIsSet) {
  BRENVO_SKIP_WITHOUT_NAMESPACES();
  AgentMachine machine;
  auto agent = machine.start({"--systemd"}, no_key_env());
  ASSERT_TRUE(agent->wait_for_stderr("Waiting for an API Key", 60s));
  // api_url points at port 1 on the loopback, so the start-up that follows finds no server there.
  machine.write_settings("agent.toml", "api_key = \"k\"\napi_url = \"http://127.0.0.1:1\"\n");
  EXPECT_TRUE(agent->wait_for_stderr("[INFO] [brenvo_agent] Detected a configured API Key; proceeding with startup\n", 60s))
      << agent->stderr_so_far();
  // Start-up goes on at the default paths: with no server and nothing stored it
  // ends with status 6, having made its stores where the agent keeps them.
  EXPECT_EQ(agent->wait().exit_status, 6);
  // The config store only has to exist, while the data store must be a directory.
  EXPECT_TRUE(std::filesystem::exists(machine.var_lib_brenvo() / "agent-config.db"));
  EXPECT_TRUE(std::filesystem::is_directory(machine.var_lib_brenvo() / "agent-data.db"));
}

// With a key in the environment there is no wait. --debug adds lines listing the options and the
// settings, and the key's value must appear nowhere in stderr, only the redacted marker.
TEST(AgentProcess, DebugLinesShowOptionsAndRedactedSettings) {
  BRENVO_SKIP_WITHOUT_NAMESPACES();
  AgentMachine machine;
  auto env = no_key_env();
  env["API_KEY"] = "secret-key";
  auto agent = machine.start({"--systemd", "--debug"}, env);
  // The stop comes only after the settings line is out, so result.err holds the whole debug
  // output.
  ASSERT_TRUE(agent->wait_for_stderr("Using settings: ", 60s)) << agent->stderr_so_far();
  ASSERT_TRUE(agent->signal(SIGTERM));
  auto result = agent->wait();
  EXPECT_NE(result.err.find("[DEBUG] [brenvo_agent] Using opts: AppOpts { debug: true, systemd: true, trace: false }\n"),
            std::string::npos);
  EXPECT_NE(result.err.find(R"(Using settings: Settings { api_key: Some("<redacted>"), )"), std::string::npos);
  EXPECT_EQ(result.err.find("secret-key"), std::string::npos);
  EXPECT_EQ(result.err.find("Waiting for an API Key"), std::string::npos);
}

// At the default level neither DEBUG nor TRACE lines appear anywhere in the full stderr, which is
// checked after the agent has ended.
TEST(AgentProcess, InfoLevelHidesDebugLines) {
  BRENVO_SKIP_WITHOUT_NAMESPACES();
  AgentMachine machine;
  auto agent = machine.start({"--systemd"}, no_key_env());
  ASSERT_TRUE(agent->wait_for_stderr("Waiting for an API Key", 60s));
  ASSERT_TRUE(agent->signal(SIGINT));
  auto result = agent->wait();
  EXPECT_EQ(result.err.find("DEBUG"), std::string::npos);
  EXPECT_EQ(result.err.find("TRACE"), std::string::npos);
}
