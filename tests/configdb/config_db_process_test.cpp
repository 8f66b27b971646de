// Two real agent-like processes on one configuration database.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/process.hpp"
#include "support/runnable.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace brenvo_agent::test_support;
using namespace std::chrono_literals;

// True once the kernel lists process `pid` as waiting for a flock.
bool waits_for_lock(int pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, arrow, kind, mode, access, owner;
    fields >> number >> arrow >> kind >> mode >> access >> owner;
    if (arrow == "->" && kind == "FLOCK" && owner == std::to_string(pid)) return true;
  }
  return false;
}

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 6000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ConfigDbProcesses, SecondOpenerWaitsUntilTheFirstEnds) {
  BRENVO_SKIP_UNLESS_RUNNABLE(BRENVO_STORE_CHILD);
  TempDir dir;
  const std::string path = dir / "agent-config.db";
  Process first({BRENVO_STORE_CHILD, "configdb-hold", path});
  ASSERT_TRUE(first.wait_for_stderr("opened", 60s)) << first.stderr_so_far();

  Process second({BRENVO_STORE_CHILD, "configdb-open", path});
  ASSERT_TRUE(eventually([&] { return waits_for_lock(second.pid()); })) << second.stderr_so_far();
  // The child wrote its line before it took to the lock, but the pipe's reader may
  // not have taken it in yet.
  ASSERT_TRUE(second.wait_for_stderr("opening\n", 60s)) << second.stderr_so_far();
  EXPECT_EQ(second.stderr_so_far(), "opening\n");

  first.signal(SIGKILL);
  first.wait();
  auto result = second.wait();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "opening\nopened\n");
}

}  // namespace
