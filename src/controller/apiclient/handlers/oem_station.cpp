#include "controller/apiclient/handlers/oem_station.hpp"

#include <nlohmann/json.hpp>

#include "controller/apiclient/handlers/redfish_reset.hpp"
#include "log/log.hpp"
#include "redfish/bitscope_blade.hpp"

namespace brenvo_agent::controller::apiclient::handlers {
namespace {

using nlohmann::json;

// Writing a document out recurses once per level, so one from the server that
// nests deeper is refused before anything writes it. 127 levels is plenty for
// Oem data, and what the agent's other JSON readers allow.
constexpr int kMaxDepth = 127;

api::Status no_oem_object() {
  return api::Status(api::Code::InvalidArgument, "Could not find any node identifier in Oem data for the given control plane");
}

api::Status no_station() {
  return api::Status(api::Code::InvalidArgument, "Could not find any node identifier for the given control plane");
}

// The parser itself does not recurse; the callback sees each container open at
// the depth of its parent, so the 128th level opens at depth 127.
std::optional<json> parse_object(const std::string& text) {
  bool too_deep = false;
  const json::parser_callback_t limit = [&too_deep](int depth, json::parse_event_t event, json&) {
    const bool opens = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    if (opens && depth >= kMaxDepth) too_deep = true;
    return !too_deep;
  };
  json value = json::parse(text, limit, false);
  if (too_deep || value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// A non-negative integer as the JSON text wrote it: 5.0, -1 and "5" are not.
std::optional<std::uint64_t> station_number(const json& oem) {
  const auto vendor = oem.find(std::string(redfish::kBitScopeOemKey));
  if (vendor == oem.end() || !vendor->is_object()) return std::nullopt;
  const auto station = vendor->find("station");
  if (station == vendor->end() || !station->is_number_unsigned()) return std::nullopt;
  return station->get<std::uint64_t>();
}

}  // namespace

std::expected<std::uint8_t, api::Status> station_from_oem(const std::optional<std::string>& oem_json) {
  auto oem = parse_object(oem_json.value_or(""));
  if (!oem) return std::unexpected(no_oem_object());
  log::debug(kResetLogTarget, "Oem: {}",
             log::lazy([&] { return oem->dump(-1, ' ', false, json::error_handler_t::replace); }));
  const auto station = station_number(*oem);
  if (!station) return std::unexpected(no_station());
  if (*station > 255) {
    return std::unexpected(api::Status(api::Code::InvalidArgument, "Invalid station number: " + std::to_string(*station)));
  }
  return static_cast<std::uint8_t>(*station);
}

}  // namespace brenvo_agent::controller::apiclient::handlers
