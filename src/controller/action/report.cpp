/*
 * Sends an action's state to the API server over a fresh channel per call. The outer result fails
 * only when the channel cannot be made; the inner one is the call's status, which report drops and
 * report_again logs.
 */
#include "controller/action/report.hpp"

#include "api/agent_client.hpp"
#include "api/channel.hpp"
#include "log/log.hpp"

namespace brenvo_agent::controller::action {
namespace {

namespace v1 = brenvo::agent::v1;

std::expected<std::expected<v1::Empty, api::Status>, util::BoxedError> send(const platform::AgentEnv& env,
                                                                             const v1::AgentAction& action) {
  auto channel = api::new_channel(env.settings, false);
  if (!channel) return std::unexpected(channel.error());
  v1::UpdateAgentActionRequest request;
  *request.mutable_agent_action() = action;
  return api::new_agent_client(*channel, env.settings, env.periods.api_call).update_agent_action(request);
}

}  // namespace

std::expected<void, util::BoxedError> report(const platform::AgentEnv& env, const v1::AgentAction& action) {
  auto sent = send(env, action);
  // Only a channel failure is returned; an error status from the server is dropped here.
  if (!sent) return std::unexpected(sent.error());
  return {};
}

std::expected<void, util::BoxedError> report_again(const platform::AgentEnv& env, const v1::AgentAction& action,
                                                   std::string_view target) {
  auto sent = send(env, action);
  if (!sent) return std::unexpected(sent.error());
  if (*sent) {
    log::debug(target, "Updated API server with updated action");
  } else {
    log::error(target, "Failed updating API server with updated action: {}", sent->error().to_string());
  }
  // Either way report_again succeeds, so a refused update never fails its caller.
  return {};
}

}  // namespace brenvo_agent::controller::action
