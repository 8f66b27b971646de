#pragma once
// Tells the API server the state of an action, each time over a channel of its own.
#include <expected>
#include <string_view>

#include "platform/agent_env.hpp"
#include "proto/messages.hpp"
#include "util/boxed_error.hpp"

namespace brenvo_agent::controller::action {

// Sends UpdateAgentAction with the settings and call deadline of `env` and waits
// for it to end, whatever its outcome. Fails only when the channel cannot connect.
std::expected<void, util::BoxedError> report(const platform::AgentEnv& env,
                                             const brenvo::agent::v1::AgentAction& action);

// As `report`, logging the call's outcome under `target`.
std::expected<void, util::BoxedError> report_again(const platform::AgentEnv& env,
                                                   const brenvo::agent::v1::AgentAction& action,
                                                   std::string_view target);

}  // namespace brenvo_agent::controller::action
