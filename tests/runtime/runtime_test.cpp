#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>

#include "runtime/bounded_worker.hpp"
#include "runtime/completion.hpp"
#include "runtime/interval.hpp"
#include "runtime/signals.hpp"
#include "runtime/queue.hpp"
#include "runtime/task.hpp"
#include "support/failing_threads.hpp"
#include "support/joining_threads.hpp"
#include "support/jump_clock.hpp"
#include "support/manual_clock.hpp"
#include "support/recording_threads.hpp"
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
  // The dispositions the test process started with: a shell starts background
  // jobs with SIGINT ignored, so they are not always the default ones.
  constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  std::map<int, sighandler_t> before;
  for (int sig : kSignals) {
    struct sigaction current {};
    ASSERT_EQ(::sigaction(sig, nullptr, &current), 0);
    before[sig] = current.sa_handler;
  }
  test_support::FailingThreads no_threads;
  auto installed = runtime::set_termination_handler([] {}, no_threads);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "Ctrl-C error: Resource temporarily unavailable");
  // A handler left behind with nobody reading its pipe would swallow signals: the
  // dispositions must be what they were.
  for (int sig : kSignals) {
    struct sigaction current {};
    ASSERT_EQ(::sigaction(sig, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, before[sig]) << sig;
  }
}

// A handler that throws (out of memory, say) is logged and the reader goes on: the
// next termination signal still reaches the handler, so a signal never goes unread.
// Exit codes: 0 the second signal reached the handler; 1 it never did; 3 the first
// never did; 4 the failure was not logged.
TEST(TerminationHandler, AHandlerThatThrowsStillGetsTheNextSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test_support::LogCapture capture;
        static std::atomic<int> calls{0};
        const auto reached = [](int count, std::chrono::seconds bound) {
          const auto until = std::chrono::steady_clock::now() + bound;
          while (calls.load() < count) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          return true;
        };
        auto installed = runtime::set_termination_handler([] {
          if (calls.fetch_add(1) == 0) throw std::bad_alloc();
        });
        if (!installed) std::_Exit(2);
        ::raise(SIGTERM);
        if (!reached(1, std::chrono::seconds(10))) std::_Exit(3);
        ::raise(SIGTERM);
        if (!reached(2, std::chrono::seconds(10))) std::_Exit(1);
        std::_Exit(capture.contains(log::Level::Error, "Termination handler failed: std::bad_alloc") ? 0 : 4);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Completion, TheWaiterGetsTheTasksValue) {
  runtime::Completion<std::string> handoff;
  runtime::spawn([sender = handoff.sender()] { EXPECT_TRUE(sender.send("reply")); });
  EXPECT_EQ(handoff.take(), "reply");
}

TEST(Completion, AWaiterThatGaveUpIsNotHeldAndTheLateValueIsDropped) {
  runtime::Completion<std::string> handoff;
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
TEST(Completion, TheWaitEndsWhenTheTaskEndsWithoutAValue) {
  test_support::LogCapture capture;
  test_support::FailingThreads no_threads;
  runtime::ThreadFactory* factories[] = {&runtime::system_threads(), &no_threads};
  for (auto* threads : factories) {
    runtime::Completion<std::string> handoff;
    runtime::spawn([sender = handoff.sender()] { throw std::runtime_error("boom"); }, "brenvo_agent::test", *threads);
    EXPECT_EQ(handoff.take(), std::nullopt);
  }
}

// The task's handle owns the stop source whose token the task's body is given.
TEST(Spawn, TheHandleAsksTheTaskToStop) {
  test_support::JoiningThreads threads;
  for (runtime::ThreadFactory* factory : {&runtime::system_threads(), static_cast<runtime::ThreadFactory*>(&threads)}) {
    auto handle = runtime::spawn(
        [](std::stop_token stop) {
          std::mutex mutex;
          std::condition_variable_any never;
          std::unique_lock lock(mutex);
          never.wait(lock, stop, [] { return false; });
        },
        "brenvo_agent::test", *factory);
    EXPECT_FALSE(handle.is_finished());
    handle.request_stop();
    EXPECT_TRUE(wait_until([&] { return handle.is_finished(); }));
  }
}

// Waiters on a completion end at the value, their deadline, their stop or a
// give-up, whichever comes first; a late waiter leaves the value to the others.
TEST(Completion, AWaitEndsAtTheValueTheDeadlineOrAStop) {
  auto& clock = test_support::lasting_manual_clock();
  runtime::Completion<int> completion;
  auto deadline = clock.now() + 1000ms;
  std::stop_source stopping;
  auto late = std::async(std::launch::async, [&] { return completion.wait_until(clock, deadline); });
  auto stopped = std::async(std::launch::async, [&] { return completion.wait_until(clock, deadline, stopping.get_token()); });
  auto patient = std::async(std::launch::async, [&] { return completion.wait_until(clock, deadline + 1h); });
  ASSERT_TRUE(clock.wait_for_sleepers(3));
  stopping.request_stop();
  EXPECT_EQ(stopped.get(), std::nullopt);
  clock.advance(1000ms);
  EXPECT_EQ(late.get(), std::nullopt);
  EXPECT_FALSE(completion.settled());
  EXPECT_TRUE(completion.sender().send(7));
  EXPECT_EQ(patient.get(), 7);
  EXPECT_EQ(completion.wait_until(clock, clock.now()), 7);  // a value that came is there at once

  runtime::Completion<int> given_up;
  auto waiter = std::async(std::launch::async, [&] { return given_up.wait_until(clock, clock.now() + 1h); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  given_up.give_up();
  EXPECT_EQ(waiter.get(), std::nullopt);
  EXPECT_FALSE(given_up.sender().send(1));
}

TEST(BoundedWorker, JobsRunOneAfterTheOtherOnOneThread) {
  test_support::LogCapture capture;
  runtime::BoundedWorker worker("brenvo_agent::test", runtime::system_threads());
  auto first = worker.post([] { return std::this_thread::get_id(); });
  auto throwing = worker.post([]() -> int { throw std::runtime_error("boom"); });
  auto second = worker.post([] { return std::this_thread::get_id(); });
  ASSERT_TRUE(first && throwing && second);
  const auto first_thread = first->result.take();
  ASSERT_TRUE(first_thread);
  EXPECT_NE(*first_thread, std::this_thread::get_id());
  EXPECT_EQ(throwing->result.take(), std::nullopt);
  EXPECT_EQ(second->result.take(), first_thread);
  EXPECT_TRUE(capture.contains(log::Level::Error, "Task ended by an unexpected error: boom"));
}

// A job past its deadline keeps its worker; the next job goes to a fresh one,
// and the old worker ends once its job returns.
TEST(BoundedWorker, AnOverrunningJobIsLeftToItsWorkerAndTheNextGoesToAFreshOne) {
  test_support::JoiningThreads threads;
  auto& clock = test_support::lasting_manual_clock();
  std::atomic<bool> began{false};
  std::atomic<bool> release{false};
  {
    runtime::BoundedWorker worker("brenvo_agent::test", threads);
    auto stuck = worker.post([&] {
      began = true;
      while (!release) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(stuck);
    auto waited = std::async(std::launch::async, [&] { return stuck->result.wait_until(clock, clock.now() + 5s); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    ASSERT_TRUE(wait_until([&] { return began.load(); }));
    clock.advance(5s);
    EXPECT_EQ(waited.get(), std::nullopt);
    EXPECT_FALSE(worker.withdraw(stuck->queued)) << "a job under way was taken back";
    worker.replace();
    auto next = worker.post([] { return 1; });
    ASSERT_TRUE(next);
    EXPECT_EQ(next->result.take(), 1);
    EXPECT_EQ(threads.running(), 2);
    release = true;
    EXPECT_TRUE(wait_until([&] { return threads.running() == 1; }));
  }
  EXPECT_TRUE(wait_until([&] { return threads.running() == 0; })) << "an idle worker outlived its owner";
}

// A job no worker has begun can be taken back, and settles without a value; a
// worker that cannot be started is an error and queues nothing.
TEST(BoundedWorker, AJobNotBegunIsTakenBackAndAWorkerThatCannotStartIsAnError) {
  test_support::RecordingThreads idle;  // started, never runs
  runtime::BoundedWorker waiting("brenvo_agent::test", idle);
  auto job = waiting.post([] { return 1; });
  ASSERT_TRUE(job);
  EXPECT_TRUE(waiting.withdraw(job->queued));
  EXPECT_TRUE(job->result.settled());
  EXPECT_EQ(job->result.take(), std::nullopt);
  EXPECT_FALSE(waiting.withdraw(job->queued));

  test_support::FailingThreads no_threads;
  runtime::BoundedWorker failing("brenvo_agent::test", no_threads);
  auto refused = failing.post([] { return 1; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EAGAIN);
}

namespace {

std::size_t own_stack_size() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  ::pthread_attr_getstacksize(&attr, &size);
  ::pthread_attr_destroy(&attr);
  return size;
}

std::size_t default_stack_size() {
  std::size_t size = 0;
  std::thread([&] { size = own_stack_size(); }).join();
  return size;
}

}  // namespace

// Threads of other code started while the factory starts its own (the gRPC
// library's, the C library's) keep the default stack, and so do factory threads
// that ask for none: only a start that asks gets a larger one.
TEST(ThreadFactory, AStackSizeIsAnOptionOfOneStartOnly) {
  constexpr std::size_t kLarge = std::size_t{64} << 20;
  const std::size_t normal = default_stack_size();
  ASSERT_LT(normal, kLarge);
  std::atomic<int> plain_large{0};
  std::atomic<int> factory_plain_large{0};
  std::atomic<int> asked_small{0};
  std::thread plain_starter([&] {
    for (int i = 0; i < 3000; ++i) {
      std::thread([&] {
        if (own_stack_size() >= kLarge) ++plain_large;
      }).join();
    }
  });
  auto& threads = runtime::system_threads();
  for (int i = 0; i < 300; ++i) {
    auto asked = threads.start([&](std::stop_token) {
      if (own_stack_size() < kLarge) ++asked_small;
    }, runtime::ThreadOptions{.stack_size = kLarge});
    auto plain = threads.start([&](std::stop_token) {
      if (own_stack_size() >= kLarge) ++factory_plain_large;
    });
    ASSERT_TRUE(asked && plain);
    asked->join();
    plain->join();
  }
  plain_starter.join();
  EXPECT_EQ(plain_large, 0);
  EXPECT_EQ(factory_plain_large, 0);
  EXPECT_EQ(asked_small, 0);
}

// Every thread the factory starts catches what its body throws, whoever started it
// (the signal reader, the data store's flush): the exception is logged and ends that
// thread only, never the process through std::terminate.
TEST(ThreadFactory, AnExceptionABodyThrowsEndsOnlyItsThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test_support::LogCapture capture;
        auto thread = runtime::system_threads().start([](std::stop_token) { throw std::runtime_error("boom"); });
        if (!thread) std::_Exit(2);
        thread->join();
        std::_Exit(capture.contains(log::Level::Error, "Task ended by an unexpected error: boom") ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}
