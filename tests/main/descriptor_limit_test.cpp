/*
 * Lowers the soft open-files limit to 64, then checks that raise_descriptor_limit lifts it to the
 * hard limit, leaves the hard limit unchanged, and still succeeds when nothing is left to raise.
 */
#include "main/descriptor_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace brenvo_agent {
namespace {

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GT(limit.rlim_max, 64u);
  // The hard limit was checked to be above 64 first, so the raise is visible.
  limit.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  ASSERT_TRUE(raise_descriptor_limit());
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, limit.rlim_max);
  EXPECT_EQ(raised.rlim_max, limit.rlim_max);
  EXPECT_TRUE(raise_descriptor_limit());  // already there
}

}  // namespace
}  // namespace brenvo_agent
