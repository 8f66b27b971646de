#pragma once
// A thread factory whose threads are joined when it is destroyed, so tasks spawned
// (and detached) by the code under test never outlive the test. The thread handed
// back to the caller does nothing; the factory keeps the one doing the work, started
// with the options asked for (the Lua stack among them), and counts the bodies still
// running.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/threads.hpp"

namespace brenvo_agent::test_support {

class JoiningThreads : public runtime::ThreadFactory {
 public:
  ~JoiningThreads() override {
    std::lock_guard lock(mutex_);
    threads_.clear();  // each asks its body to stop and joins it
  }

  using runtime::ThreadFactory::start;
  std::expected<runtime::Thread, util::IoError> start(std::function<void(std::stop_token)> body,
                                                      runtime::ThreadOptions options) override {
    std::lock_guard lock(mutex_);
    ++running_;
    auto started = runtime::system_threads().start(
        [this, body = std::move(body)](std::stop_token stop) {
          body(std::move(stop));
          --running_;
        },
        options);
    if (!started) {
      --running_;
      return std::unexpected(started.error());
    }
    threads_.push_back(std::move(*started));
    return runtime::Thread(threads_.back().get_stop_source());
  }

  int running() const { return running_; }

 private:
  std::mutex mutex_;
  std::vector<runtime::Thread> threads_;
  std::atomic<int> running_ = 0;
};

}  // namespace brenvo_agent::test_support
