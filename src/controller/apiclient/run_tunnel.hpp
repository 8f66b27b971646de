#pragma once
// The tunnel task: keeps one Tunnel stream open to the server, announces the
// agent id of the current configuration, answers each server message in turn and
// opens a new stream `tunnel_reopen` after one failed or ended.
#include <cstddef>
#include <memory>
#include <stop_token>

#include "configdb/config_db.hpp"
#include "api/agent_client.hpp"
#include "controller/hardware/bitscope/bitscope_metrics_fwd.hpp"
#include "metrics/registry.hpp"
#include "platform/agent_env.hpp"

namespace brenvo_agent::controller::apiclient {

inline constexpr const char* kTunnelLogTarget = "brenvo_agent::controller::apiclient::run_tunnel";

// How many lambdas may still be running from tunnel streams that have ended. They
// are asked to stop, which ends all but a script blocked in a C call; until it
// returns, each holds a thread and a Lua state (up to its 64 MiB cap), as does a
// run whose state still closes long after its reply (left_lambdas.hpp); past this a
// further request to run one is refused.
inline constexpr size_t kLambdasLeftRunningLimit = 4;

struct TunnelParts {
  api::AgentClient client;
  std::shared_ptr<configdb::ConfigDb> config_db;
  std::shared_ptr<hardware::bitscope::BitScopeMetrics> bitscope;
  std::shared_ptr<metrics::Registry> registry;
};

// Runs cycles on a 100 ms schedule with the clock and periods of `env` until
// `stop` is requested (the agent never requests it). A cycle without a current
// configuration ends at once, without a log line.
void run_agent_client(const platform::AgentEnv& env, const TunnelParts& parts, std::stop_token stop);

}  // namespace brenvo_agent::controller::apiclient
