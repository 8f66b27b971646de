#pragma once
// A thread factory whose threads are joined when it is destroyed, so tasks spawned
// (and detached) by the code under test never outlive the test. The thread handed
// back to the caller does nothing; the factory keeps the one doing the work, and
// counts the bodies still running.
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
    threads_.clear();  // jthread joins
  }

  using runtime::ThreadFactory::start;
  std::expected<runtime::Thread, util::IoError> start(std::function<void(std::stop_token)> body,
                                                      runtime::ThreadOptions) override {
    std::lock_guard lock(mutex_);
    ++running_;
    threads_.emplace_back([this, body = std::move(body)](std::stop_token stop) {
      body(std::move(stop));
      --running_;
    });
    return runtime::Thread(threads_.back().get_stop_source());
  }

  int running() const { return running_; }

 private:
  std::mutex mutex_;
  std::vector<std::jthread> threads_;
  std::atomic<int> running_ = 0;
};

}  // namespace brenvo_agent::test_support
