/*
 * Assembles this station's ComputerSystem from the blade controller and the configuration
 * database. It fetches the station's Oem JSON, then a reset action, then its UUID, in that order.
 * Any failure stops collection and is returned boxed.
 */
#include "redfish/bitscope_computer_system_resolver.hpp"

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "redfish/bitscope_blade.hpp"

namespace brenvo_agent::redfish {
namespace {

namespace v1 = brenvo::agent::v1;
using nlohmann::json;
constexpr const char* kTarget = "brenvo_agent::controller::hardware::bitscope::redfish_computer_system_resolver";

// {"<vendor key>":{"blade":{"stations":[...],"uuids":[...]},"station":n}}, compact;
// the library's objects keep their members sorted by name.
std::string oem_text(std::uint8_t station, const hardware::bitscope::BladeInfo& blade) {
  json stations = json::array();
  // Station numbers are widened to 64 bits before they enter the JSON array.
  for (const auto number : blade.stations) stations.push_back(std::uint64_t{number});
  json oem = json::object();
  oem[std::string(kBitScopeOemKey)] = {{"blade", {{"stations", std::move(stations)}, {"uuids", blade.uuids}}},
                                       {"station", std::uint64_t{station}}};
  // The dump is compact, and invalid UTF-8 in the uuids is replaced instead of throwing, e.g.
  // {"bitscope.com":{"blade":{"stations":[1,2],"uuids":[...]},"station":1}}.
  return oem.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::expected<std::string, util::BoxedError> oem_json(hardware::bitscope::Driver& driver) {
  log::trace(kTarget, "get_oem_json()");
  auto status = driver.get_status();
  if (!status) return std::unexpected(util::BoxedError::from(status.error()));
  // The status id is both the station number written into the Oem data and the key for the blade
  // lookup.
  auto blade = driver.get_blade_info(status->id);
  if (!blade) return std::unexpected(util::BoxedError::from(blade.error()));
  return oem_text(status->id, *blade);
}

// Blade stations can be switched only where the configuration names the rack.
std::expected<v1::Action, util::BoxedError> reset_action(configdb::ConfigDb& config_db) {
  log::trace(kTarget, "get_actions()");
  auto config = config_db.find_current_config();
  if (!config) return std::unexpected(util::BoxedError::from(config.error()));
  v1::Action action;
  action.set_name("#ComputerSystem.Reset");
  // On any other chassis type the action keeps its name but offers no values.
  if ((*config)->chassis_type_id() == kBitScopeBladeChassisType) {
    action.add_allowable_values("ForceOff");
    action.add_allowable_values("On");
  }
  return action;
}

std::expected<std::string, util::BoxedError> uuid(hardware::bitscope::Driver& driver) {
  log::trace(kTarget, "get_uuid()");
  auto text = driver.get_uuid();
  if (!text) return std::unexpected(util::BoxedError::from(text.error()));
  return std::move(*text);
}

}  // namespace

std::expected<v1::ComputerSystem, util::BoxedError> BitScopeComputerSystemResolver::collect() const {
  log::trace(kTarget, "collect()");
  auto oem = oem_json(driver_);
  if (!oem) return std::unexpected(oem.error());
  auto action = reset_action(config_db_);
  if (!action) return std::unexpected(action.error());
  auto station_uuid = uuid(driver_);
  if (!station_uuid) return std::unexpected(station_uuid.error());
  v1::ComputerSystem system;
  system.set_oem_json(std::move(*oem));
  *system.add_actions() = std::move(*action);
  system.set_uuid(std::move(*station_uuid));
  return system;
}

}  // namespace brenvo_agent::redfish
