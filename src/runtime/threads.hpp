#pragma once
// Where every long-lived thread of the agent is started. Starting a thread can
// fail (resources exhausted); callers get that as a value instead of an exception,
// and tests replace the factory to make it fail on purpose.
#include <pthread.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>

#include "util/io_error.hpp"

namespace brenvo_agent::runtime {

// How one thread is started. A stack size of 0 takes the system's default; the
// size is set on that thread's own attributes, never as a process-wide default.
struct ThreadOptions {
  std::size_t stack_size = 0;
};

// A started thread, as std::jthread: destroying a thread that was neither
// joined nor detached asks it to stop and joins it. Its stop source is the one
// whose token the body was given, and stays usable after `detach`. A thread made
// from a stop source alone stands for a body that runs elsewhere (test factories).
class Thread {
 public:
  Thread() = default;
  explicit Thread(std::stop_source stop) : stop_(std::move(stop)) {}
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool joinable() const { return joined_.has_value(); }
  void join();
  void detach();
  bool request_stop() { return stop_.request_stop(); }
  std::stop_source get_stop_source() const { return stop_; }

 private:
  friend class OsThreadStart;
  std::stop_source stop_;
  std::optional<pthread_t> joined_;  // the OS thread, until joined or detached
};

class ThreadFactory {
 public:
  virtual ~ThreadFactory() = default;
  // Starts `body` on a new thread; it is asked to stop through its token when the
  // returned thread is destroyed unjoined or its stop source is requested.
  virtual std::expected<Thread, util::IoError> start(std::function<void(std::stop_token)> body,
                                                      ThreadOptions options) = 0;
  // With the default options.
  std::expected<Thread, util::IoError> start(std::function<void(std::stop_token)> body) {
    return start(std::move(body), ThreadOptions{});
  }
};

// Makes real OS threads, each with the stack its options ask for.
ThreadFactory& system_threads();

}  // namespace brenvo_agent::runtime
