#pragma once
// What the agent does with one message the server sent through the tunnel.
#include <memory>
#include <optional>
#include <string>

#include "configdb/config_db.hpp"
#include "api/agent_client.hpp"
#include "controller/hardware/bitscope/bitscope_metrics_fwd.hpp"
#include "lua/state.hpp"
#include "lua/stop_request.hpp"
#include "metrics/registry.hpp"
#include "platform/agent_env.hpp"
#include "proto/messages.hpp"

namespace brenvo_agent::controller::apiclient {

namespace v1 = ::brenvo::agent::v1;

inline constexpr const char* kRequestLogTarget = "brenvo_agent::controller::apiclient::handle_tunnel_request";

// What the handlers work with: the tunnel task's parts and the cycle's agent id,
// and for a run-lambda request the stop request its script's Lua state gets and
// where that state is left to be closed after the reply.
struct TunnelContext {
  const platform::AgentEnv& env;
  const api::AgentClient& client;
  configdb::ConfigDb& config_db;
  const hardware::bitscope::BitScopeMetrics& bitscope;
  const metrics::Registry& registry;
  const std::string& agent_id;
  std::shared_ptr<lua::StopRequest> lambda_stop = nullptr;
  std::optional<lua::State>* lambda_state = nullptr;
};

// A reply whose payload is `status` as the `error` member, its text cut to fit one
// message and made valid UTF-8; ids unset.
v1::TunnelAgentToServer tunnel_error_reply(const api::Status& status);

// Runs the handler the message's payload selects. Gives the reply's payload (a
// failure as its `error` member, every text valid UTF-8), ids unset; nothing for
// a message that gets no reply.
std::optional<v1::TunnelAgentToServer> handle_tunnel_request(const TunnelContext& context,
                                                             const v1::TunnelServerToAgent& message);

}  // namespace brenvo_agent::controller::apiclient
