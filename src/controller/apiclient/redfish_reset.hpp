#pragma once
// The server's request to reset the machine or a blade station.
#include <expected>

#include "configdb/config_db.hpp"
#include "controller/apiclient/status.hpp"
#include "platform/agent_env.hpp"
#include "proto/messages.hpp"

namespace brenvo_agent::controller::apiclient {

// A graceful restart reboots the host through `env.power` at once; a failure is
// Internal with the power control's text (one final line feed removed). On and
// ForceOff address blade stations, which this build cannot switch: after the
// current configuration is read, they are Unimplemented "Unsupported reset type",
// as is every other type.
std::expected<brenvo::agent::v1::RedfishResetResponse, Status> handle_redfish_reset_request(
    const platform::AgentEnv& env, configdb::ConfigDb& config_db, const brenvo::agent::v1::RedfishResetRequest& request);

}  // namespace brenvo_agent::controller::apiclient
