#pragma once
// A thread factory that runs nothing: it keeps every task body it is given, in
// order, so a test sees what was spawned and can run a body itself, on its own
// thread, when it likes. Pair it with OnePassClock to run one pass of a periodic
// task.
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

#include "runtime/threads.hpp"

namespace brenvo_agent::test_support {

class RecordingThreads : public runtime::ThreadFactory {
 public:
  std::expected<std::jthread, util::IoError> start(std::function<void(std::stop_token)> body) override {
    std::lock_guard lock(mutex_);
    bodies_.push_back(std::move(body));
    return std::jthread([] {});  // a caller may detach it
  }

  std::size_t started() const {
    std::lock_guard lock(mutex_);
    return bodies_.size();
  }

  // Runs the body of the `index`th start on the calling thread.
  void run(std::size_t index) {
    std::function<void(std::stop_token)> body;
    {
      std::lock_guard lock(mutex_);
      body = bodies_.at(index);
    }
    body(std::stop_token{});
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::function<void(std::stop_token)>> bodies_;
};

}  // namespace brenvo_agent::test_support
