#pragma once
// Power control that records each request and answers as the test scripted.
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "platform/power.hpp"

namespace brenvo_agent::test_support {

class FakePower : public platform::Power {
 public:
  std::expected<void, std::string> reboot() override { return record("reboot"); }
  std::expected<void, std::string> power_off() override { return record("poweroff"); }

  // Every later request fails with `text`.
  void fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::expected<void, std::string> record(std::string what) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(what));
    if (failure_.empty()) return {};
    return std::unexpected(failure_);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::string failure_;
};

}  // namespace brenvo_agent::test_support
