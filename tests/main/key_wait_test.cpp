/*
 * Tests wait_for_api_key against an AgentEnv whose JumpClock records each sleep without sleeping
 * and whose getenv yields API_KEY only after a set number of reads, so the number of polls can be
 * counted exactly. Each wait gets an installer that counts how often the handler is requested and
 * returns a chosen outcome. The last test runs check_runtime against a thread source that cannot
 * start threads, and then against the system's threads.
 */
#include "main/key_wait.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "main/runtime_check.hpp"
#include "support/failing_threads.hpp"
#include "support/jump_clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace brenvo_agent;
using namespace std::chrono_literals;
using test_support::LogCapture;

namespace {

// An environment whose API_KEY appears after a number of settings reads.
struct KeyLater {
  explicit KeyLater(int reads_without_key, std::string key = "k") {
    env.clock = &clock;
    env.settings.base_path = (root.path() / "agent").string();
    env.settings.getenv = [this, reads_without_key, key](const std::string& name) -> std::optional<std::string> {
      if (name != "API_KEY") return std::nullopt;
      // Only API_KEY lookups advance reads; every other name gives nullopt. With reads_without_key
      // 3, reads 1 to 3 give nullopt and read 4 gives the key.
      return ++reads > reads_without_key ? std::optional<std::string>(key) : std::nullopt;
    };
  }
  test_support::TempDir root;
  test_support::JumpClock clock;
  platform::AgentEnv env;
  int reads = 0;
};

// installs is captured by reference, so the counter must outlive the returned handler; outcome is
// copied in and returned on every call.
InstallWaitHandler installer(int& installs, std::expected<void, std::string> outcome = {}) {
  return [&installs, outcome] {
    ++installs;
    return outcome;
  };
}

}  // namespace

TEST(KeyWait, ConfiguredKeyGoesOnAtOnceWithoutHandlerOrLine) {
  for (const char* key : {"k", ""}) {  // an empty key counts as configured
    LogCapture capture;
    KeyLater machine(0);
    int installs = 0;
    settings::Settings settings;
    settings.api_key = key;
    auto ready = wait_for_api_key(settings, machine.env, installer(installs));
    ASSERT_TRUE(ready);
    EXPECT_EQ(installs, 0);
    EXPECT_TRUE(machine.clock.sleeps().empty());
    EXPECT_TRUE(capture.records().empty());
  }
}

TEST(KeyWait, RereadsEveryPollPeriodUntilAKeyAppears) {
  LogCapture capture;
  KeyLater machine(3);
  int installs = 0;
  settings::Settings placeholder;
  // Test key: KeyLater(3) makes the fourth read the first to find a key.
  placeholder.api_key = settings::kKeyPlaceholder;  // waits like no key
  auto ready = wait_for_api_key(placeholder, machine.env, installer(installs));
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->api_key, "k");
  EXPECT_EQ(installs, 1);
  // Four 5 s sleeps for four reads means one sleep comes before each read, the read that finds the
  // key included.
  EXPECT_EQ(machine.clock.sleeps(), (std::vector<std::chrono::steady_clock::duration>(4, 5s)));
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].message, "Waiting for an API Key to be configured in /etc/brenvo/agent");
  EXPECT_EQ(records[1].level, log::Level::Info);
  EXPECT_EQ(records[1].message, "Detected a configured API Key; proceeding with startup");
}

TEST(KeyWait, HandlerThatCannotBeInstalledIsReportedAndTheWaitGoesOn) {
  LogCapture capture;
  KeyLater machine(1);
  int installs = 0;
  // Default settings carry no key, so the wait begins; KeyLater(1) lets the second read find one,
  // so the failed install must not end the wait.
  auto ready = wait_for_api_key({}, machine.env, installer(installs, std::unexpected("Ctrl-C error: boom")));
  ASSERT_TRUE(ready);
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Failed registering Ctrl+C handler: Ctrl-C error: boom"));
}

TEST(KeyWait, SettingsThatStopParsingEndTheWaitWithTheirMessage) {
  KeyLater machine(100);
  int installs = 0;
  // An unterminated array, so agent.toml fails to parse as soon as the wait rereads settings.
  std::ofstream(machine.root.path() / "agent.toml") << "api_url = [";
  auto ready = wait_for_api_key({}, machine.env, installer(installs));
  ASSERT_FALSE(ready);
  EXPECT_NE(ready.error().find("agent.toml"), std::string::npos) << ready.error();
  // One sleep and then the failed reread: the wait stops there instead of polling again.
  EXPECT_EQ(machine.clock.sleeps().size(), 1u);
}

TEST(RuntimeCheck, NoThreadMeansStatus101WithTheCauseDebugForm) {
  test_support::FailingThreads no_threads;
  EXPECT_EQ(check_runtime(no_threads),
            "Failed building the Runtime: Os { code: 11, message: \"Resource temporarily unavailable\" }\n");
  EXPECT_EQ(check_runtime(runtime::system_threads()), std::nullopt);
}
