#pragma once
// A background thread that calls `flush` once per period until stopped.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace brenvo_agent::datadb {

class PeriodicFlush {
 public:
  PeriodicFlush(std::chrono::milliseconds period, std::function<void()> flush);
  ~PeriodicFlush() { stop(); }
  PeriodicFlush(const PeriodicFlush&) = delete;
  PeriodicFlush& operator=(const PeriodicFlush&) = delete;

  // Ends the thread and waits for it; a flush under way completes first.
  // Safe to call more than once, but only from one thread at a time.
  void stop();

 private:
  void run(std::stop_token stop);

  std::chrono::milliseconds period_;
  std::function<void()> flush_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace brenvo_agent::datadb
