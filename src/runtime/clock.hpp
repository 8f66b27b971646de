#pragma once
#include <chrono>
#include <stop_token>

namespace brenvo_agent::runtime {

// A steady clock that can be replaced in tests.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  virtual void sleep_until(time_point deadline) = 0;
  // As above, but returns early once `stop` is requested.
  virtual void sleep_until(time_point deadline, std::stop_token stop) = 0;
};

Clock& system_clock();

void sleep_for(std::chrono::milliseconds duration);

}  // namespace brenvo_agent::runtime
