/*
 * Answers the server's reset request: a graceful restart reboots the host through the platform's
 * power control, On and ForceOff read the current configuration and are then refused, and any
 * other reset type is refused as Unimplemented.
 */
#include "controller/apiclient/redfish_reset.hpp"

#include "controller/apiclient/config_db_status.hpp"
#include "log/log.hpp"

namespace brenvo_agent::controller::apiclient {
namespace {

namespace v1 = brenvo::agent::v1;
constexpr const char* kTarget = "brenvo_agent::controller::apiclient::handle_redfish_reset_request";

Status unsupported() { return Status(Code::Unimplemented, "Unsupported reset type"); }

std::expected<v1::RedfishResetResponse, Status> reboot(platform::Power& power) {
  log::info(kTarget, "Rebooting...");
  auto done = power.reboot();
  if (done) return v1::RedfishResetResponse();
  // The power control's error text becomes the status message; one trailing line feed is dropped
  // so that the log line and the reply end cleanly.
  std::string text = std::move(done.error());
  if (text.ends_with('\n')) text.pop_back();
  log::error(kTarget, "Error on reboot attempt: {}", text);
  return std::unexpected(Status(Code::Internal, std::move(text)));
}

// No blade driver in this build: every chassis answers as one without stations.
std::expected<v1::RedfishResetResponse, Status> switch_station(configdb::ConfigDb& config_db) {
  // A failed configuration read is reported with its own status rather than Unimplemented, so a
  // store fault stays distinct from the missing station support.
  if (auto config = config_db.find_current_config(); !config) {
    return std::unexpected(status_from_config_db_error(config.error()));
  }
  return std::unexpected(unsupported());
}

}  // namespace

std::expected<v1::RedfishResetResponse, Status> handle_redfish_reset_request(const platform::AgentEnv& env,
                                                                            configdb::ConfigDb& config_db,
                                                                            const v1::RedfishResetRequest& request) {
  // For example, RtForceOff gives Unimplemented when the configuration reads, and the store
  // error's status when it does not.
  switch (request.reset_type()) {
    case v1::RtGracefulRestart:
      return reboot(*env.power);
    case v1::RtOn:
    case v1::RtForceOff:
      return switch_station(config_db);
    default:
      return std::unexpected(unsupported());
  }
}

}  // namespace brenvo_agent::controller::apiclient
