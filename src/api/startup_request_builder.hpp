#pragma once
// Builds the StartupRequest with which the agent announces itself, from what the
// machine tells about itself.
#include <optional>
#include <string>

#include "platform/system_info.hpp"
#include "proto/messages.hpp"

namespace brenvo_agent::api {

// Never fails: each look-up that fails is logged (the local address silently)
// and leaves its field empty. Logs under
// "brenvo_agent::controller::apiclient::create_startup_request".
::brenvo::agent::v1::StartupRequest create_startup_request(const std::optional<std::string>& agent_id,
                                                           const platform::SystemInfo& system);

}  // namespace brenvo_agent::api
