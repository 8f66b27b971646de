#include "platform/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/power.hpp"
#include "support/recording_runner.hpp"
#include "support/stub_programs.hpp"
#include "support/skip.hpp"
#include "support/temp_dir.hpp"
#include "util/unique_fd.hpp"

extern char** environ;

namespace brenvo_agent::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> sh(const std::string& script) { return {"sh", "-c", script}; }

TEST(SpawnRunner, CapturesBothStreamsAndTheExitCode) {
  SpawnRunner runner;
  auto ran = runner.run(sh("printf 'a\\nb'; printf 'oops' >&2; exit 3"));
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->out, "a\nb");
  EXPECT_EQ(ran->err, "oops");
  EXPECT_EQ(ran->exit_code, 3);
  EXPECT_FALSE(ran->success());
}

// The child works in the folder the descriptor holds, wherever that folder has
// gone and whatever now stands at its old path; the agent's own working
// directory and the descriptor's position stay as they were.
TEST(SpawnRunner, RunInStartsTheChildInTheFolderOfTheDescriptor) {
  test_support::TempDir dir;
  const auto opened = dir.path() / "opened";
  std::filesystem::create_directory(opened);
  util::UniqueFd fd(::open(opened.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  std::filesystem::rename(opened, dir.path() / "moved");
  std::filesystem::create_directory(opened);
  const auto before = std::filesystem::current_path();
  SpawnRunner runner;
  auto ran = runner.run_in(fd.get(), sh("pwd -P; touch made"));
  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(ran->success());
  EXPECT_EQ(ran->out, (dir.path() / "moved").string() + "\n");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "moved/made"));
  EXPECT_FALSE(std::filesystem::exists(opened / "made"));
  EXPECT_EQ(std::filesystem::current_path(), before);
  EXPECT_FALSE(runner.run_in(-1, sh("true")).has_value());
}

TEST(SpawnRunner, LargeOutputOnBothStreamsDoesNotStall) {
  // Each stream gets far more than a pipe holds, written in alternation.
  SpawnRunner runner;
  auto ran = runner.run(sh("i=0; while [ $i -lt 200 ]; do head -c 4096 /dev/zero; head -c 4096 /dev/zero >&2; "
                           "i=$((i+1)); done"));
  ASSERT_TRUE(ran.has_value());
  const auto all = kept_output(std::string(200u * 4096u, '\0'));  // every byte counted, the edges kept
  EXPECT_EQ(ran->out, all);
  EXPECT_EQ(ran->err, all);
  EXPECT_TRUE(ran->success());
}

// A runaway tool cannot grow the agent without bound, and where it says what
// went wrong, at its very end (apt's errors), is kept: each stream keeps its
// first and its last lines, cut where no UTF-8 character is split, and says how
// much lies between them.
TEST(SpawnRunner, EachStreamKeepsItsHeadAndItsTrueTail) {
  const size_t past_any_cap = 17 * 1024 * 1024;
  SpawnRunner runner;
  auto ran = runner.run(sh("echo first line; yes 'a middle line' | head -c " + std::to_string(past_any_cap) +
                           "; echo; echo the real end; yes '\xc3\xa9' | tr -d '\n' | head -c " +
                           std::to_string(past_any_cap) + " >&2; exit 4"));
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->exit_code, 4);
  EXPECT_TRUE(ran->out.starts_with("first line\na middle line\n"));
  EXPECT_TRUE(ran->out.ends_with("\na middle lin\nthe real end\n")) << ran->out.substr(ran->out.size() - 40);
  EXPECT_LE(ran->out.size(), 2 * kOutputEdge + 64);
  EXPECT_EQ(std::ranges::count(ran->out, '['), 1);
  EXPECT_EQ(utf8_error(ran->err), std::nullopt);  // no cut falls inside a character
  EXPECT_LE(ran->err.size(), 2 * kOutputEdge + 64);
  EXPECT_TRUE(ran->err.ends_with("\xc3\xa9\xc3\xa9")) << ran->err.substr(ran->err.size() - 40);
  // The head ends where the marker line begins; nothing of either stream is
  // lost without being counted.
  const auto marker = ran->err.find("\n[");
  ASSERT_NE(marker, std::string::npos);
  const auto count_end = ran->err.find(" bytes of output left out]\n", marker);
  ASSERT_NE(count_end, std::string::npos);
  const auto left_out = std::stoull(ran->err.substr(marker + 2, count_end - marker - 2));
  const auto kept = ran->err.size() - (count_end + std::string(" bytes of output left out]\n").size() - marker);
  EXPECT_EQ(kept + left_out, past_any_cap);
}

TEST(SpawnRunner, ArgumentsArePassedAsTheyAreWithoutAShell) {
  SpawnRunner runner;
  auto ran = runner.run({"printf", "%s|", "a b", "$(echo no)", "; rm -rf x"});
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->out, "a b|$(echo no)|; rm -rf x|");
}

TEST(SpawnRunner, ChildStartsWithEmptyStdinAndDefaultSignals) {
  // The agent ignores SIGPIPE; a child must not inherit that or a blocked mask.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  sigset_t block;
  sigset_t old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  SpawnRunner runner;
  auto ran = runner.run(sh("wc -c; grep -E '^(SigBlk|SigIgn)' /proc/self/status"));

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(ran.has_value());
  EXPECT_THAT(ran->out, HasSubstr("0\n"));
  EXPECT_THAT(ran->out, HasSubstr("SigBlk:\t0000000000000000"));
  // Only the standard signals 1-31 (the C library keeps its own real-time ones).
  const auto ignored = ran->out.substr(ran->out.find("SigIgn:\t") + 8, 16);
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x7fffffffULL, 0u) << ignored;
}

TEST(SpawnRunner, NoOtherDescriptorReachesTheChild) {
  const int inheritable = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(inheritable, 3);
  SpawnRunner runner;
  auto ran = runner.run(sh("if [ -e /proc/self/fd/" + std::to_string(inheritable) + " ]; then echo open; fi"));
  ::close(inheritable);
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->out, "");
}

TEST(SpawnRunner, SignalEndIsReportedWithoutExitCode) {
  SpawnRunner runner;
  auto ran = runner.run(sh("kill -TERM $$"));
  ASSERT_TRUE(ran.has_value());
  EXPECT_FALSE(ran->exit_code.has_value());
  EXPECT_EQ(ran->signal, SIGTERM);
}

// A user-mode emulator (the arm64 suite runs under one) forks where the system's
// spawn would share memory, so a failed exec shows only as the child's exit 127.
std::optional<std::string> spawn_cannot_report_failed_exec() {
  char name[] = "brenvo-no-such-program";
  char* argv[] = {name, nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, name, nullptr, nullptr, argv, environ) != 0) return std::nullopt;
  ::waitpid(pid, nullptr, 0);
  return "this machine's spawn cannot report a failed exec (as under a user-mode emulator)";
}

// With SIGCHLD ignored the kernel reaps the child itself and waitpid fails with
// ECHILD: its status is unknown and must not read as "exited 0".
TEST(SpawnRunner, FailedWaitIsAFailureNotASuccess) {
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &previous);
  SpawnRunner runner;
  auto ran = runner.run(sh("exit 7"));
  ::sigaction(SIGCHLD, &previous, nullptr);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().text(), "No child processes (os error 10)");
}

TEST(SpawnRunner, RefusesArgumentWithNulAndMissingProgram) {
  SpawnRunner runner;
  EXPECT_EQ(runner.run({"echo", std::string("a\0b", 3)}).error().code, EINVAL);
  BRENVO_SKIP_IF(spawn_cannot_report_failed_exec());
  EXPECT_EQ(runner.run({"brenvo-no-such-program"}).error().code, ENOENT);
  SpawnRunner confined("/nonexistent-dir");
  EXPECT_EQ(confined.run({"sh", "-c", "true"}).error().code, ENOENT);
}

TEST(SpawnRunner, ExtraEnvironmentAndSearchPathReachTheChild) {
  test_support::StubPrograms stubs;
  stubs.add("probe", "echo \"$DEBIAN_FRONTEND $PATH\"");
  SpawnRunner runner(stubs.search_path());
  auto ran = runner.run({"probe"}, {"DEBIAN_FRONTEND=noninteractive"});
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->out, "noninteractive " + stubs.search_path() + "\n");
  EXPECT_THAT(stubs.calls(), ElementsAre("probe"));
}

TEST(OutputLines, SplitsOnLineFeedsAndDropsCarriageReturns) {
  EXPECT_THAT(output_lines("a\r\nb\n\nc"), ElementsAre("a", "b", "", "c"));
  EXPECT_THAT(output_lines("a\n"), ElementsAre("a"));
  EXPECT_TRUE(output_lines("").empty());
}

TEST(Utf8Error, NamesTheFirstBadIndex) {
  EXPECT_EQ(utf8_error("h\xc3\xa9llo"), std::nullopt);
  EXPECT_EQ(utf8_error("ab\xff"), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(utf8_error("\xed\xa0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");  // a surrogate
}

struct PowerCase {
  std::string body;
  std::string expected_error;  // empty: success
};

TEST(SystemctlPower, AsksSystemctlAndReportsItsStandardErrorOrExit) {
  const std::vector<PowerCase> cases = {
      {"exit 0", ""},
      {"echo 'Failed to talk to init daemon.' >&2; exit 1", "Failed to talk to init daemon.\n"},
      {"exit 4", "systemctl reboot exited with code 4"},
  };
  for (const auto& c : cases) {
    test_support::StubPrograms stubs;
    stubs.add("systemctl", c.body);
    SpawnRunner runner(stubs.search_path());
    SystemctlPower power(runner);
    auto done = power.reboot();
    EXPECT_EQ(done.has_value(), c.expected_error.empty()) << c.body;
    if (!done) {
      EXPECT_EQ(done.error(), c.expected_error);
    }
    EXPECT_THAT(stubs.calls(), ElementsAre("systemctl [reboot]"));
  }
  test_support::StubPrograms stubs;
  stubs.add("systemctl");
  SpawnRunner runner(stubs.search_path());
  SystemctlPower power(runner);
  EXPECT_TRUE(power.power_off().has_value());
  EXPECT_THAT(stubs.calls(), ElementsAre("systemctl [poweroff]"));
}

TEST(SystemctlPower, UnstartableOrSignalledSystemctlIsAFailureWithItsCause) {
  test_support::RecordingRunner runner;
  SystemctlPower power(runner);
  runner.answer(std::unexpected(util::IoError::from_errno(ENOENT)));
  EXPECT_EQ(power.reboot().error(), "No such file or directory (os error 2)");
  runner.answer(ProcessOutput{std::nullopt, SIGKILL, {}, {}});
  EXPECT_EQ(power.power_off().error(), "systemctl poweroff was ended by signal 9");
  EXPECT_EQ(runner.calls().size(), 2u);
}

}  // namespace
}  // namespace brenvo_agent::platform
