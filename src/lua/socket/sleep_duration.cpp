/*
 * Converts seconds held in a double into whole seconds plus nanoseconds, with the fractional part
 * rounded exactly in 128-bit integer arithmetic.
 */
#include "lua/socket/sleep_duration.hpp"

#include <cmath>

namespace brenvo_agent::lua::socket {
namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

// round(fraction * 1e9), ties to even, computed exactly: fraction = mantissa * 2^exponent.
std::uint64_t fraction_in_nanos(double fraction) {
  if (fraction == 0) return 0;
  int exponent = 0;
  const double significand = std::frexp(fraction, &exponent);  // fraction = significand * 2^exponent
  // The significand lies in [0.5, 1), so scaling it by 2^53 gives a 53-bit integer with no loss.
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(significand, 53));
  // A fraction below 1 makes the exponent 0 or less. For 0.5, the significand is 0.5, the exponent
  // is 0, the mantissa is 2^52 and the shift is 53.
  const int shift = 53 - exponent;  // fraction = mantissa / 2^shift, shift > 53
  if (shift >= 120) return 0;       // below 2^-67 s: far under half a nanosecond
  // The mantissa is below 2^53 and 1e9 is below 2^30, so the product fits in 128 bits. For 0.5,
  // product >> 53 gives whole = 500000000 and rest = 0.
  const unsigned __int128 product = static_cast<unsigned __int128>(mantissa) * kNanosPerSecond;
  const unsigned __int128 whole = product >> shift;
  const unsigned __int128 rest = product - (whole << shift);
  const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
  const bool up = rest > half || (rest == half && (whole & 1) != 0);
  return static_cast<std::uint64_t>(whole) + (up ? 1 : 0);
}

}  // namespace

std::expected<SleepDuration, std::string> to_sleep_duration(double seconds) {
  if (seconds < 0) return std::unexpected("can not convert float seconds to Duration: value is negative");
  // Written as a negated less-than, so that NaN fails this test as well.
  if (!(seconds < 0x1p64)) {
    return std::unexpected("can not convert float seconds to Duration: value is either too big or NaN");
  }
  const double whole = std::floor(seconds);
  std::uint64_t secs = static_cast<std::uint64_t>(whole);
  std::uint64_t nanos = fraction_in_nanos(seconds - whole);
  // A fraction just below 1 can round up to a full 1e9 ns; that is carried into the seconds.
  if (nanos == kNanosPerSecond) {
    ++secs;
    nanos = 0;
  }
  return SleepDuration{secs, static_cast<std::uint32_t>(nanos)};
}

}  // namespace brenvo_agent::lua::socket
