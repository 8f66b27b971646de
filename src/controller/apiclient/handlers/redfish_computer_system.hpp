#pragma once
// The answer to GetRedfishComputerSystemRequest, also sent by the download loop
// after it activates a configuration: the device's ComputerSystem, resolved and
// stored as the last one.
#include <expected>

#include "configdb/config_db.hpp"
#include "api/status.hpp"
#include "controller/hardware/bitscope/bitscope_metrics_fwd.hpp"
#include "platform/agent_env.hpp"
#include "proto/messages.hpp"

namespace brenvo_agent::controller::apiclient::handlers {

namespace v1 = ::brenvo::agent::v1;

// The host's description with the BitScope station's laid over it, stored with
// store_last_redfish_computer_system. The station's part is tried on every
// machine through `bitscope`'s blade controller; where it fails, the failure is
// logged and the host's description stands alone. Fails with Internal and the
// failure's text when the host cannot be resolved, the two cannot be merged or
// the result cannot be stored.
std::expected<brenvo::agent::v1::ComputerSystem, api::Status> handle_get_redfish_computer_system_request(
    const platform::AgentEnv& env, configdb::ConfigDb& config_db,
    const hardware::bitscope::BitScopeMetrics& bitscope);

}  // namespace brenvo_agent::controller::apiclient::handlers
