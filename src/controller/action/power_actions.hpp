#pragma once
// The two actions the agent performs: reboot and shutdown. Each marks the action
// attempted, reports it, asks the platform to change the power state and, only
// when that request fails, stores and reports the failure.
#include <expected>

#include "controller/action/action_context.hpp"
#include "proto/messages.hpp"
#include "util/boxed_error.hpp"

namespace brenvo_agent::controller::action {

std::expected<void, util::BoxedError> do_reboot(const ActionContext& context, const brenvo::agent::v1::AgentAction& action);
std::expected<void, util::BoxedError> do_shutdown(const ActionContext& context, const brenvo::agent::v1::AgentAction& action);

}  // namespace brenvo_agent::controller::action
