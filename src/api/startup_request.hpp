#pragma once
// The StartupRequest with which the agent announces itself at start-up.
#include "configdb/config_db.hpp"
#include "platform/system_info.hpp"
#include "proto/messages.hpp"

namespace brenvo_agent::api {

// Takes the agent id from the stored current configuration (none when there is no
// current configuration or it cannot be read; both are logged) and builds the
// request with the builder of startup_request_builder.hpp. Never fails.
::brenvo::agent::v1::StartupRequest create_startup_request(configdb::ConfigDb& config_db,
                                                           const platform::SystemInfo& system = platform::SystemInfo::real());

}  // namespace brenvo_agent::api
