#pragma once
// Where every long-lived thread of the agent is started. Starting a thread can
// fail (resources exhausted); callers get that as a value instead of an exception,
// and tests replace the factory to make it fail on purpose.
#include <expected>
#include <functional>
#include <stop_token>
#include <thread>

#include "util/io_error.hpp"

namespace brenvo_agent::runtime {

class ThreadFactory {
 public:
  virtual ~ThreadFactory() = default;
  // Starts `body` on a new thread; it is asked to stop through its token when the
  // returned thread is destroyed or `request_stop` is called.
  virtual std::expected<std::jthread, util::IoError> start(std::function<void(std::stop_token)> body) = 0;
};

// Makes real OS threads.
ThreadFactory& system_threads();

}  // namespace brenvo_agent::runtime
