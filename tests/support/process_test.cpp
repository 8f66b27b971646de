// The child-process runner that process-level tests drive the agent with.
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/loop_bound.hpp"
#include "support/temp_dir.hpp"

namespace brenvo_agent::test_support {
namespace {

// A child that writes far more than a pipe holds is never held up while the test
// waits for something other than its output (as a chatty agent's logging would be).
TEST(Process, AChattyChildGoesOnWhileTheTestIsBusyElsewhere) {
  TempDir dir;
  const auto marker = dir.path() / "done";
  Process child({"sh", "-c", "head -c 1048576 /dev/zero >&2; head -c 262144 /dev/zero; : > '" + marker.string() + "'"});
  for (LoopBound bound(600000); !std::filesystem::exists(marker);) {
    ASSERT_TRUE(bound.next()) << "the child was blocked on its output";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto result = child.wait();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err.size(), 1048576u);
  EXPECT_EQ(result.out.size(), 262144u);
}

TEST(Process, WaitingForErrorTextSeesItAndGivesUpWhenTheChildEnds) {
  Process child({"sh", "-c", "echo one >&2; echo two >&2"});
  EXPECT_TRUE(child.wait_for_stderr("two", std::chrono::seconds(60)));
  EXPECT_FALSE(child.wait_for_stderr("three", std::chrono::seconds(60)));
  EXPECT_EQ(child.stderr_so_far(), "one\ntwo\n");
}

}  // namespace
}  // namespace brenvo_agent::test_support
