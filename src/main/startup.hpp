#pragma once
// The start-up exchange with the server and the controller start that follow the
// API-key wait, and the steady state after them.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "configdb/config_db.hpp"
#include "api/agent_client.hpp"
#include "api/startup_request.hpp"
#include "controller/controller.hpp"
#include "platform/system_info.hpp"

namespace brenvo_agent {

// Exit statuses of start-up failures that end the process at once.
inline constexpr int kExitNoConnectivity = 6;
inline constexpr int kExitConfigLookup = 7;
inline constexpr int kExitConfigRequest = 8;
inline constexpr int kExitConfigStore = 9;
inline constexpr int kExitControllerStart = 13;

// Announces the agent and makes sure the configuration the server names is stored
// as the desired one. Returns nothing to go on with, or the exit status to end with
// (its line already logged).
std::optional<int> startup_exchange(configdb::ConfigDb& config_db, const api::AgentClient& client,
                                    const platform::SystemInfo& system);

// Starts the controllers in the given order; the first failure is logged and its
// exit status returned, and the controllers after it are never started.
std::optional<int> start_controllers(const std::vector<std::shared_ptr<controller::Controller>>& controllers);

}  // namespace brenvo_agent
