#pragma once
// The answer to GetRedfishComputerSystemRequest, also sent by the download loop
// after it activates a configuration: the device's ComputerSystem, resolved and
// stored as the last one.
#include <expected>

#include "configdb/config_db.hpp"
#include "controller/apiclient/status.hpp"
#include "platform/agent_env.hpp"
#include "proto/messages.hpp"

namespace brenvo_agent::controller::apiclient {

// The host's description (blade stations add theirs where a blade driver is
// present), stored with store_last_redfish_computer_system. Fails with Internal
// and the failure's text when resolving or storing fails.
std::expected<brenvo::agent::v1::ComputerSystem, Status> handle_get_redfish_computer_system_request(
    const platform::AgentEnv& env, configdb::ConfigDb& config_db);

}  // namespace brenvo_agent::controller::apiclient
