#pragma once
// Lays a blade station's ComputerSystem over the host's, so one answer describes
// both the node and its place in the rack.
#include <expected>
#include <string>

#include "proto/messages.hpp"

namespace brenvo_agent::redfish {

// A copy of `host` with what `blade` holds laid over it:
// - actions: a blade action joins the host's first action of the same name by
//   appending its allowable values (duplicates kept); others are appended whole;
// - every present text but oem_json replaces the host's, even an empty one;
// - a present memory or processor summary replaces the host's whole;
// - oem_json: when both are present, both must be JSON objects; the blade's
//   top-level members replace the host's of the same name and the result is
//   written compact with its members sorted by name. Otherwise the present one.
// Fails only with the JSON error of an oem_json that is not an object.
std::expected<brenvo::agent::v1::ComputerSystem, std::string> merge_computer_system(
    const brenvo::agent::v1::ComputerSystem& host, const brenvo::agent::v1::ComputerSystem& blade);

}  // namespace brenvo_agent::redfish
