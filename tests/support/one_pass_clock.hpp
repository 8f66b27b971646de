#pragma once
// A clock that ends a periodic task at its first wait: the first tick of an
// interval is due at once, the second would sleep, and the sleep throws, which
// the task's own guard turns into the end of the task (with an error line naming
// this clock). So a periodic task body runs exactly one pass and returns.
#include <stdexcept>

#include "runtime/clock.hpp"

namespace brenvo_agent::test_support {

class OnePassClock : public runtime::Clock {
 public:
  static constexpr const char* kEnding = "the test's clock ends the task at its first wait";

  time_point now() override { return {}; }
  void sleep_until(time_point) override { throw std::runtime_error(kEnding); }
  void sleep_until(time_point, std::stop_token) override { throw std::runtime_error(kEnding); }
};

}  // namespace brenvo_agent::test_support
