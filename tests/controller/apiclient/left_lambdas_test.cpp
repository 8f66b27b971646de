#include "controller/apiclient/left_lambdas.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/failing_allocations.hpp"
#include "support/log_capture.hpp"

namespace brenvo_agent::controller::apiclient {
namespace {

// The return of a left run is told from a destructor at the end of its task, where
// nothing may throw: without memory for its line, the run is still counted down
// and the line is given up.
TEST(LeftLambdas, AReturnWithNoMemoryForItsLineIsStillCountedDown) {
  const test_support::LogCapture logs;
  LeftLambdas left;
  LambdaRun run;
  left.leave(run);
  ASSERT_EQ(left.count(), 1u);
  const std::string failure(200, 'x');  // the line is longer than this
  bool threw = false;
  {
    test_support::FailingAllocations out_of_memory(100);
    out_of_memory.release();
    try {
      left.returned(run, failure);
    } catch (...) {
      threw = true;
    }
  }
  EXPECT_FALSE(threw);
  EXPECT_EQ(left.count(), 0u);
  EXPECT_TRUE(run.stop->requested());
}

}  // namespace
}  // namespace brenvo_agent::controller::apiclient
