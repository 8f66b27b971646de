#pragma once
// The blade station that a reset request addresses, read from its Oem data.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "api/status.hpp"

namespace brenvo_agent::controller::apiclient::handlers {

// The station under the blade maker's domain in `oem_json`
// ({"bitscope.com":{"station":5}}), or InvalidArgument:
// - "Could not find any node identifier in Oem data for the given control plane"
//   when the text (an absent one is empty) is not a JSON object, or nests
//   containers deeper than 127 levels;
// - "Could not find any node identifier for the given control plane" when the
//   member is missing or the station is not a non-negative integer;
// - "Invalid station number: N" when it is above 255 (its low eight bits would
//   name another station).
// Logs the parsed object at debug as "Oem: " and its compact JSON.
std::expected<std::uint8_t, api::Status> station_from_oem(const std::optional<std::string>& oem_json);

}  // namespace brenvo_agent::controller::apiclient::handlers
