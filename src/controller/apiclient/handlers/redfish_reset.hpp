#pragma once
// The server's request to reset the machine or a blade station.
#include <expected>

#include "configdb/config_db.hpp"
#include "api/status.hpp"
#include "platform/agent_env.hpp"
#include "proto/messages.hpp"

namespace brenvo_agent::controller::apiclient::handlers {

namespace v1 = ::brenvo::agent::v1;

inline constexpr const char* kResetLogTarget = "brenvo_agent::controller::apiclient::handle_redfish_reset_request";

// A graceful restart reboots the host through `env.power` at once; a failure is
// Internal with the power control's text (one final line feed removed).
// On and ForceOff power a station of a BitScope blade rack on or off through the
// blade controller on the environment's serial0, where the current configuration
// names one of the blade chassis types (otherwise Unimplemented "Unsupported
// reset type") and the request's Oem data names the station (see
// station_from_oem). A failure to open the line or to send the command is
// Internal with the driver's text. Every other type is Unimplemented.
std::expected<brenvo::agent::v1::RedfishResetResponse, api::Status> handle_redfish_reset_request(
    const platform::AgentEnv& env, configdb::ConfigDb& config_db, const brenvo::agent::v1::RedfishResetRequest& request);

}  // namespace brenvo_agent::controller::apiclient::handlers
