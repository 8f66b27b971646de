/*
 * Starts the agent's background calls to the server. start spawns the tunnel task, which gets a
 * client, the configuration database, the blade-controller metrics and the registry, then the
 * metrics upload task, which also gets the data database and its upload period. Each task has its
 * own agent client on the one shared channel, with the API call deadline from the periods.
 */
#include "controller/apiclient/api_client_controller.hpp"

#include "api/agent_client.hpp"
#include "controller/apiclient/run_tunnel.hpp"
#include "controller/apiclient/upload_metrics.hpp"
#include "controller/lua_task.hpp"
#include "log/log.hpp"
#include "runtime/task.hpp"

namespace brenvo_agent::controller::apiclient {

ApiClientController::ApiClientController(const platform::AgentEnv& env, std::shared_ptr<grpc::Channel> channel,
                                         std::shared_ptr<configdb::ConfigDb> config_db,
                                         std::shared_ptr<datadb::DataDb> data_db,
                                         std::shared_ptr<hardware::bitscope::BitScopeMetrics> bitscope,
                                         std::shared_ptr<metrics::Registry> registry)
    : env_(env),
      channel_(std::move(channel)),
      config_db_(std::move(config_db)),
      data_db_(std::move(data_db)),
      bitscope_(std::move(bitscope)),
      registry_(std::move(registry)) {}

std::expected<void, util::BoxedError> ApiClientController::start() {
  log::trace("brenvo_agent::controller::apiclient", "start()");
  const auto deadline = env_.periods.api_call;
  // env is copied into the task, so the task keeps its own copy; the tunnel loop receives the
  // task's stop token.
  runtime::spawn(
      [env = env_, parts = TunnelParts{api::new_agent_client(channel_, env_.settings, deadline), config_db_, bitscope_,
                                       registry_}](std::stop_token stop) { run_agent_client(env, parts, std::move(stop)); },
      kTunnelLogTarget, *env_.threads, kLuaTask);
  // The upload task gets a client of its own rather than sharing the tunnel's.
  spawn_upload_metrics(api::new_agent_client(channel_, env_.settings, deadline), config_db_, data_db_,
                       env_.periods.metrics_upload, *env_.clock, *env_.threads);
  return {};
}

}  // namespace brenvo_agent::controller::apiclient
