#pragma once
// The server's request to run one lambda of the current configuration once.
#include <expected>
#include <memory>
#include <optional>

#include "configdb/config_db.hpp"
#include "api/status.hpp"
#include "lua/state.hpp"
#include "lua/stop_request.hpp"
#include "platform/agent_env.hpp"
#include "proto/messages.hpp"

namespace brenvo_agent::controller::apiclient::handlers {

namespace v1 = ::brenvo::agent::v1;

// Runs the lambda's "text/x-lua" script, read from the download directory under
// the id of its FileInfo, with the request's event and an empty context, and
// answers with the handler's result as compact JSON. `stop` becomes the stop
// request of the script's Lua state, so the caller can end a script it no longer
// waits for. With `keep_open`, the state is left there for the caller to close once
// the reply is on its way: no reply waits for the close, which runs the agent's own
// finalizers (closing a pipe the script left open waits for its child).
std::expected<brenvo::agent::v1::RunLambdaResponse, api::Status> handle_run_lambda_request(
    const platform::AgentEnv& env, configdb::ConfigDb& config_db, const brenvo::agent::v1::RunLambdaRequest& request,
    std::shared_ptr<lua::StopRequest> stop = nullptr, std::optional<lua::State>* keep_open = nullptr);

}  // namespace brenvo_agent::controller::apiclient::handlers
