#pragma once
// How a BitScope blade rack shows in the agent's configuration and in its Redfish
// answers: the chassis type that names the rack, and the member of the Oem data
// under which a station's blade is described (and read back by station resets).
#include <string_view>

namespace brenvo_agent::redfish {

inline constexpr std::string_view kBitScopeBladeChassisType = "c0lrpqun8s3m99789sgg";
// The blade maker's domain name.
inline constexpr std::string_view kBitScopeOemKey = "bitscope.com";

}  // namespace brenvo_agent::redfish
