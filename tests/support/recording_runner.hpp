/*
 * Every run and run_in call appends its argv under the mutex and returns a copy of the single
 * current answer. Every caller gets that same outcome until answer() replaces it. calls() hands
 * back a snapshot.
 */
#pragma once
// A process runner that starts nothing: it records each argv and answers with
// the outcome the test scripted.
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace brenvo_agent::test_support {

class RecordingRunner : public platform::ProcessRunner {
 public:
  std::expected<platform::ProcessOutput, util::IoError> run(const std::vector<std::string>& argv,
                                                           const std::vector<std::string>& = {}) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(argv);
    return answer_;
  }
  std::expected<platform::ProcessOutput, util::IoError> run_in(int, const std::vector<std::string>& argv,
                                                              const std::vector<std::string>& = {}) override {
    // The descriptor and the extra argument are dropped, so run_in is recorded just as run would
    // be.
    return run(argv);
  }
  void answer(std::expected<platform::ProcessOutput, util::IoError> outcome) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(outcome);
  }
  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;
  // Until answer() is called, every run succeeds with this ProcessOutput.
  std::expected<platform::ProcessOutput, util::IoError> answer_ = platform::ProcessOutput{0, 0, {}, {}};
};

}  // namespace brenvo_agent::test_support
