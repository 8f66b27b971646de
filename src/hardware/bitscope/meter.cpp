#include <array>

#include "hardware/bitscope/bitscope.hpp"

namespace brenvo_agent::hardware::bitscope {
namespace {

// Meters 0 to 4; every meter above uses 1.0.
constexpr std::array<double, 5> kFactors{4.096, 4.096, 45.056, 4.096, 4.096};

}  // namespace

double scale_meter(std::uint8_t index, std::uint16_t raw) {
  const double factor = index < kFactors.size() ? kFactors[index] : 1.0;
  return factor * raw * 0x1p-16;
}

}  // namespace brenvo_agent::hardware::bitscope
