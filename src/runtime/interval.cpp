/*
 * Waits on the clock until the stored deadline, then moves the deadline forward one period from
 * its old value.
 */
#include "runtime/interval.hpp"

namespace brenvo_agent::runtime {

Interval::Interval(std::chrono::milliseconds period, Clock& clock)
    : period_(period), clock_(clock), next_(clock.now()) {}

void Interval::tick() {
  if (clock_.now() < next_) clock_.sleep_until(next_);
  next_ += period_;
}

void Interval::tick(std::stop_token stop) {
  if (clock_.now() < next_) clock_.sleep_until(next_, stop);
  next_ += period_;
}

}  // namespace brenvo_agent::runtime
