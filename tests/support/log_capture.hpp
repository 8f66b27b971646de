#pragma once
// Captures the agent's log records for the life of the object.
#include <mutex>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace brenvo_agent::test_support {

class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::Trace) {
    log::init(level, false);
    previous_ = log::set_sink([this](const log::Record& r) {
      std::lock_guard lock(mutex_);
      records_.push_back(r);
    });
  }
  ~LogCapture() { log::set_sink(std::move(previous_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<log::Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // The messages logged at `level`, in order.
  std::vector<std::string> messages(log::Level level) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    for (const auto& r : records_) {
      if (r.level == level) result.push_back(r.message);
    }
    return result;
  }
  // Every record as "target: message", in order.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    for (const auto& r : records_) result.push_back(r.target + ": " + r.message);
    return result;
  }
  // True when some record at `level` has a message starting with `prefix`.
  bool contains(log::Level level, const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : records_) {
      if (r.level == level && r.message.starts_with(prefix)) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<log::Record> records_;
  log::Sink previous_;
};

}  // namespace brenvo_agent::test_support
