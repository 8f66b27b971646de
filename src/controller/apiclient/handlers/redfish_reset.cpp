/*
 * Dispatches a Redfish reset by its type: a graceful restart reboots the host, while On and
 * ForceOff switch one blade station through the blade controller's serial line. Switching a
 * station runs its checks in order: first that the current configuration names a listed blade
 * chassis type, then that the Oem data names a station, then it opens the driver and sends the
 * command. The first step that fails decides the status.
 */
#include "controller/apiclient/handlers/redfish_reset.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "controller/apiclient/handlers/config_db_status.hpp"
#include "controller/apiclient/handlers/oem_station.hpp"
#include "controller/hardware/bitscope/bmc.hpp"
#include "hardware/bitscope/bitscope.hpp"
#include "log/log.hpp"

namespace brenvo_agent::controller::apiclient::handlers {
namespace {

namespace v1 = brenvo::agent::v1;
constexpr const char* kTarget = kResetLogTarget;

// The chassis types whose stations may be switched on and off.
constexpr std::array<std::string_view, 4> kBladeChassisTypes = {
    "bvnp0sb59vtsoshgh7sg", "c0lrp66n8s3m99789seg", "c0lrpaun8s3m99789sfg", "c0lrpqun8s3m99789sgg"};

// Both an unknown reset type and a chassis without stations give this answer, so the server sees
// the reset as not supported on this device.
api::Status unsupported() { return api::Status(api::Code::Unimplemented, "Unsupported reset type"); }

std::expected<v1::RedfishResetResponse, api::Status> reboot(platform::Power& power) {
  log::info(kTarget, "Rebooting...");
  auto done = power.reboot();
  if (done) return v1::RedfishResetResponse();
  // The power control's error text may end in a line feed, and one is trimmed for the log and the
  // status: "failed\n" becomes "failed".
  std::string text = std::move(done.error());
  if (text.ends_with('\n')) text.pop_back();
  log::error(kTarget, "Error on reboot attempt: {}", text);
  return std::unexpected(api::Status(api::Code::Internal, std::move(text)));
}

// An exact string match against the listed chassis type ids; any id not in the list is refused as
// unsupported.
bool is_blade_chassis(const std::string& chassis) {
  return std::find(kBladeChassisTypes.begin(), kBladeChassisTypes.end(), chassis) != kBladeChassisTypes.end();
}

// No status request and no unlock: the command goes out as it is.
std::expected<v1::RedfishResetResponse, api::Status> send_power(const platform::AgentEnv& env, std::uint8_t station,
                                                           bool on) {
  // A driver is opened for each command on the blade controller's serial device, so nothing stays
  // open between resets. It is closed when `driver` goes at the end of this call.
  auto driver = ::brenvo_agent::hardware::bitscope::Driver::open(lua::periphery::Devices::on(env.devices, env.paths),
                                                                 hardware::bitscope::bmc_serial_device(env.paths));
  if (!driver) return std::unexpected(api::Status(api::Code::Internal, driver.error().text));
  if (auto sent = driver->set_remote_power(station, on); !sent) {
    log::error(kTarget, "Error sending power {} for station {}: {}", on ? "on" : "off", station, sent.error().text);
    return std::unexpected(api::Status(api::Code::Internal, sent.error().text));
  }
  return v1::RedfishResetResponse();
}

std::expected<v1::RedfishResetResponse, api::Status> switch_station(const platform::AgentEnv& env,
                                                               configdb::ConfigDb& config_db,
                                                               const v1::RedfishResetRequest& request, bool on) {
  auto config = config_db.find_current_config();
  if (!config) return std::unexpected(status_from_config_db_error(config.error()));
  // The chassis check comes before the Oem data is read, so a non-blade device answers Unsupported
  // even when the request's Oem data is malformed.
  if (!is_blade_chassis((*config)->chassis_type_id())) return std::unexpected(unsupported());
  // An absent oem_json is passed as nullopt. station_from_oem reads that as empty text and rejects
  // it as not an object.
  auto station = station_from_oem(request.has_oem_json() ? std::optional(request.oem_json()) : std::nullopt);
  if (!station) return std::unexpected(station.error());
  return send_power(env, *station, on);
}

}  // namespace

std::expected<v1::RedfishResetResponse, api::Status> handle_redfish_reset_request(const platform::AgentEnv& env,
                                                                            configdb::ConfigDb& config_db,
                                                                            const v1::RedfishResetRequest& request) {
  // Only three reset types are handled; every other value falls to Unimplemented.
  switch (request.reset_type()) {
    case v1::RtGracefulRestart:
      return reboot(*env.power);
    case v1::RtOn:
      return switch_station(env, config_db, request, true);
    case v1::RtForceOff:
      return switch_station(env, config_db, request, false);
    default:
      return std::unexpected(unsupported());
  }
}

}  // namespace brenvo_agent::controller::apiclient::handlers
