#pragma once
// Seconds as a double to a sleep of whole nanoseconds.
#include <cstdint>
#include <expected>
#include <string>

namespace brenvo_agent::lua::socket {

struct SleepDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const SleepDuration&) const = default;
};

// The exact value of `seconds` rounded to the nearest nanosecond, ties to even.
// Fails for negative values, NaN, infinities and 2^64 s or more, with the message.
std::expected<SleepDuration, std::string> to_sleep_duration(double seconds);

}  // namespace brenvo_agent::lua::socket
