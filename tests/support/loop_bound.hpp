#pragma once
// A bound on a wait or poll loop in a test, by rounds and by real time, so that a
// fault makes the test fail instead of hang. It asserts nothing about speed: the
// bounds are far above what a working loop needs.
#include <chrono>
#include <cstdint>

namespace brenvo_agent::test_support {

class LoopBound {
 public:
  explicit LoopBound(std::uint64_t max_rounds, std::chrono::milliseconds max_time = std::chrono::seconds(60))
      : max_rounds_(max_rounds), deadline_(std::chrono::steady_clock::now() + max_time) {}

  // Counts one more round; false once the rounds or the time are used up.
  bool next() { return ++rounds_ <= max_rounds_ && std::chrono::steady_clock::now() < deadline_; }
  std::uint64_t rounds() const { return rounds_; }

 private:
  std::uint64_t max_rounds_;
  std::chrono::steady_clock::time_point deadline_;
  std::uint64_t rounds_ = 0;
};

}  // namespace brenvo_agent::test_support
