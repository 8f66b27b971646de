#pragma once
// A thread factory that runs nothing (past the starts it is told to pass on): it
// keeps every task body it is given, in order, so a test sees what was spawned and
// can run a body itself, on its own thread, when it likes. Pair it with OnePassClock to run one pass of a periodic
// task.
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

#include "runtime/threads.hpp"

namespace brenvo_agent::test_support {

class RecordingThreads : public runtime::ThreadFactory {
 public:
  // The first `passed_on` starts are not kept: they go to threads of the system,
  // with the options asked for, for a start() that waits for a thread it starts
  // (a Lua driver's preparation).
  explicit RecordingThreads(std::size_t passed_on = 0) : passed_on_(passed_on) {}

  using runtime::ThreadFactory::start;
  std::expected<runtime::Thread, util::IoError> start(std::function<void(std::stop_token)> body,
                                                      runtime::ThreadOptions options) override {
    std::lock_guard lock(mutex_);
    if (passed_on_ > 0) {
      --passed_on_;
      return runtime::system_threads().start(std::move(body), options);
    }
    bodies_.push_back(std::move(body));
    stops_.emplace_back();
    return runtime::Thread(stops_.back());  // a caller may detach it
  }

  // The starts kept.
  std::size_t started() const {
    std::lock_guard lock(mutex_);
    return bodies_.size();
  }

  // Runs the body of the `index`th start on the calling thread, with the token of
  // the stop source that start handed back.
  void run(std::size_t index) {
    std::function<void(std::stop_token)> body;
    std::stop_token stop;
    {
      std::lock_guard lock(mutex_);
      body = bodies_.at(index);
      stop = stops_.at(index).get_token();
    }
    body(stop);
  }

 private:
  mutable std::mutex mutex_;
  std::size_t passed_on_;
  std::vector<std::function<void(std::stop_token)>> bodies_;
  std::vector<std::stop_source> stops_;  // the one of each start, as its thread would hold
};

}  // namespace brenvo_agent::test_support
