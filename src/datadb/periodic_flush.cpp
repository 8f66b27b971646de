#include "datadb/periodic_flush.hpp"

namespace brenvo_agent::datadb {

PeriodicFlush::PeriodicFlush(std::chrono::milliseconds period, std::function<void()> flush)
    : period_(period), flush_(std::move(flush)), thread_([this](std::stop_token stop) { run(stop); }) {}

void PeriodicFlush::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void PeriodicFlush::run(std::stop_token stop) {
  while (true) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, stop, period_, [&] { return stop.stop_requested(); });
    }
    if (stop.stop_requested()) return;
    flush_();
  }
}

}  // namespace brenvo_agent::datadb
