#include "runtime/clock.hpp"

#include <thread>

namespace brenvo_agent::runtime {
namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_until(time_point deadline) override { std::this_thread::sleep_until(deadline); }
};

}  // namespace

Clock& system_clock() {
  static SteadyClock clock;
  return clock;
}

void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace brenvo_agent::runtime
