#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <signal.h>

#include "runtime/handoff.hpp"
#include "runtime/interval.hpp"
#include "runtime/signals.hpp"
#include "runtime/queue.hpp"
#include "runtime/task.hpp"
#include "support/failing_threads.hpp"
#include "support/jump_clock.hpp"
#include "support/log_capture.hpp"

using namespace brenvo_agent;
using namespace std::chrono_literals;

namespace {

using FakeClock = test_support::JumpClock;

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

}  // namespace

TEST(Interval, FirstTickAtOnceThenEveryPeriod) {
  FakeClock clock;
  runtime::Interval interval(5000ms, clock);
  interval.tick();
  EXPECT_TRUE(clock.sleeps().empty());
  clock.advance(1000ms);  // a pass of 1 s
  interval.tick();
  ASSERT_EQ(clock.sleeps().size(), 1u);
  EXPECT_EQ(clock.sleeps()[0], 4000ms);
}

TEST(Interval, OverdueTicksCatchUpBackToBack) {
  FakeClock clock;
  runtime::Interval interval(1000ms, clock);
  interval.tick();          // t=0
  clock.advance(3500ms);    // the pass overran by three and a half periods
  interval.tick();          // deadline 1000: overdue
  interval.tick();          // deadline 2000: overdue
  interval.tick();          // deadline 3000: overdue
  EXPECT_TRUE(clock.sleeps().empty());
  interval.tick();          // deadline 4000: waits the remaining 500 ms
  ASSERT_EQ(clock.sleeps().size(), 1u);
  EXPECT_EQ(clock.sleeps()[0], 500ms);
}

TEST(Spawn, HandleTellsWhenFinishedAndExceptionsStayInTheTask) {
  test_support::LogCapture capture;
  std::atomic<bool> release{false};
  auto handle = runtime::spawn([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  EXPECT_FALSE(handle.is_finished());
  release = true;
  EXPECT_TRUE(wait_until([&] { return handle.is_finished(); }));

  auto failing = runtime::spawn([] { throw std::runtime_error("boom"); }, "brenvo_agent::test");
  EXPECT_TRUE(wait_until([&] { return failing.is_finished(); }));
  EXPECT_TRUE(capture.contains(log::Level::Error, "Task ended by an unexpected error: boom"));
}

TEST(BoundedQueue, BlocksWhenFullAndCloseWakesEveryone) {
  runtime::BoundedQueue<int> queue(2);
  EXPECT_TRUE(queue.push(1));
  EXPECT_TRUE(queue.push(2));
  std::atomic<bool> third_pushed{false};
  std::atomic<bool> third_result{true};
  std::thread sender([&] {
    third_result = queue.push(3);
    third_pushed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(third_pushed);  // blocked while full
  queue.close();
  sender.join();
  EXPECT_FALSE(third_result);
  EXPECT_EQ(queue.pop(), 1);  // what was queued drains
  EXPECT_EQ(queue.pop(), 2);
  EXPECT_EQ(queue.pop(), std::nullopt);
}

TEST(Spawn, ThreadThatCannotBeMadeEndsTheTaskNotTheCaller) {
  test_support::LogCapture capture;
  test_support::FailingThreads no_threads;
  bool ran = false;
  auto handle = runtime::spawn([&] { ran = true; }, "brenvo_agent::test", no_threads);
  EXPECT_TRUE(handle.is_finished());
  EXPECT_FALSE(ran);
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed spawning a task: Resource temporarily unavailable"));
}

TEST(TerminationHandler, FacilityThreadThatCannotStartInstallsNothing) {
  test_support::FailingThreads no_threads;
  auto installed = runtime::set_termination_handler([] {}, no_threads);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "Ctrl-C error: Resource temporarily unavailable");
  // A handler left behind with nobody reading its pipe would swallow signals: the
  // dispositions must still be the default ones.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    ASSERT_EQ(::sigaction(sig, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_DFL) << sig;
  }
}

TEST(Handoff, TheWaiterGetsTheTasksValue) {
  runtime::Handoff<std::string> handoff;
  runtime::spawn([sender = handoff.sender()] { EXPECT_TRUE(sender.send("reply")); });
  EXPECT_EQ(handoff.take(), "reply");
}

TEST(Handoff, AWaiterThatGaveUpIsNotHeldAndTheLateValueIsDropped) {
  runtime::Handoff<std::string> handoff;
  std::atomic<bool> release{false};
  std::atomic<bool> sent{true};
  auto task = runtime::spawn([&release, &sent, sender = handoff.sender()] {
    while (!release) std::this_thread::sleep_for(1ms);
    sent = sender.send("late");
  });
  std::thread giver([&] { handoff.give_up(); });
  EXPECT_EQ(handoff.take(), std::nullopt);
  giver.join();
  release = true;
  EXPECT_TRUE(wait_until([&] { return task.is_finished(); }));
  EXPECT_FALSE(sent);
}

// A task that ends without a value must not leave its waiter waiting for ever.
TEST(Handoff, TheWaitEndsWhenTheTaskEndsWithoutAValue) {
  test_support::LogCapture capture;
  test_support::FailingThreads no_threads;
  runtime::ThreadFactory* factories[] = {&runtime::system_threads(), &no_threads};
  for (auto* threads : factories) {
    runtime::Handoff<std::string> handoff;
    runtime::spawn([sender = handoff.sender()] { throw std::runtime_error("boom"); }, "brenvo_agent::test", *threads);
    EXPECT_EQ(handoff.take(), std::nullopt);
  }
}
