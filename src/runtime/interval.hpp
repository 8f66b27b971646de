#pragma once
#include <chrono>
#include <stop_token>

#include "runtime/clock.hpp"

namespace brenvo_agent::runtime {

// A periodic schedule: the first tick is at once, each later deadline is the
// previous one plus the period, so after an overrun the overdue ticks complete
// back to back until the schedule has caught up.
class Interval {
 public:
  explicit Interval(std::chrono::milliseconds period, Clock& clock = system_clock());
  // Waits for the next deadline (not at all when it has passed).
  void tick();
  // As above, but returns early once `stop` is requested.
  void tick(std::stop_token stop);

 private:
  std::chrono::milliseconds period_;
  Clock& clock_;
  Clock::time_point next_;
};

}  // namespace brenvo_agent::runtime
