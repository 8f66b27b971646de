#include "controller/download/download_bound.hpp"

#include <algorithm>

#include "api/status.hpp"

namespace brenvo_agent::controller::download {

std::chrono::milliseconds download_bound(uint64_t size, const platform::Periods& periods) {
  constexpr uint64_t kMib = uint64_t{1} << 20;
  const uint64_t counted = std::min<uint64_t>(size, api::kMaxReceiveMessageLength);
  // Rounded up, so the allowance is never short of the rate.
  const auto per_mib = static_cast<uint64_t>(periods.download_per_mib.count());
  const auto for_bytes = (counted * per_mib + kMib - 1) / kMib;
  return periods.download_silence + std::chrono::milliseconds(for_bytes);
}

}  // namespace brenvo_agent::controller::download
