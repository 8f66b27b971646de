#include "hardware/bitscope/bitscope.hpp"
#include "log/log.hpp"

namespace brenvo_agent::hardware::bitscope {
namespace {

constexpr std::string_view kTarget = "brenvo_agent::hardware::bitscope::get_blade_info";

}  // namespace

// Each UUID is its own exchange under the device lock, so a blade inventory never
// holds the line for all four at once (a silent relay can take seconds).
std::expected<BladeInfo, lua::Error> Driver::get_blade_info(std::optional<std::uint8_t> station) {
  if (!station) {
    auto status = get_status();
    if (!status) return std::unexpected(status.error());
    station = status->id;
  }
  // Counted in int: the last blade ends at 255, where a u8 counter would wrap.
  const int current = *station;
  const int first = current & ~0x3;
  const int last = current | 0x3;
  log::debug(kTarget, "current station: {}; stations on this blade: {}..{}", current, first, last);
  BladeInfo info;
  for (int i = first; i <= last; ++i) {
    const auto number = static_cast<std::uint8_t>(i);
    auto uuid = i == current ? get_uuid() : get_remote_uuid(number);
    if (!uuid) return std::unexpected(uuid.error());
    info.stations.push_back(number);
    info.uuids.push_back(std::move(*uuid));
  }
  return info;
}

}  // namespace brenvo_agent::hardware::bitscope
