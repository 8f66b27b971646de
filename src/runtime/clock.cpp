/*
 * Supplies the process-wide steady clock as a function-local static, plus a plain sleep.
 */
#include "runtime/clock.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace brenvo_agent::runtime {
namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_until(time_point deadline) override { std::this_thread::sleep_until(deadline); }
  void sleep_until(time_point deadline, std::stop_token stop) override {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate is never true, and no code notifies this local variable, so only the deadline
    // or a stop request ends the wait.
    wake.wait_until(lock, stop, deadline, [] { return false; });
  }
};

}  // namespace

Clock& system_clock() {
  static SteadyClock clock;
  return clock;
}

void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace brenvo_agent::runtime
