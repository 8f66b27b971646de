#pragma once
// The server's notice that the device has a new desired configuration.
#include <expected>
#include <optional>

#include "configdb/config_db.hpp"
#include "api/agent_client.hpp"
#include "api/status.hpp"
#include "controller/hardware/bitscope/bitscope_metrics_fwd.hpp"
#include "platform/agent_env.hpp"
#include "proto/messages.hpp"

namespace brenvo_agent::controller::apiclient::handlers {

namespace v1 = ::brenvo::agent::v1;

// Stores configuration `config_id` as desired: the stored one when the database
// holds it, else the one GetConfig answers on `client`'s channel. Then resolves
// and stores the device's ComputerSystem (`bitscope` for the blade station's
// part) and gives it when it differs from the one stored before; nothing when it
// is the same or could not be resolved.
std::expected<std::optional<v1::ComputerSystem>, api::Status> handle_config_changed_event(
    const platform::AgentEnv& env, const api::AgentClient& client, configdb::ConfigDb& config_db,
    const hardware::bitscope::BitScopeMetrics& bitscope, const std::string& config_id);

}  // namespace brenvo_agent::controller::apiclient::handlers
