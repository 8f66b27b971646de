/*
 * Bundles the agent environment and both databases that one action pass needs, borrowed by
 * reference.
 */
#pragma once
#include "configdb/config_db.hpp"
#include "datadb/data_db.hpp"
#include "platform/agent_env.hpp"

namespace brenvo_agent::controller::action {

struct ActionContext {
  const platform::AgentEnv& env;
  configdb::ConfigDb& config_db;
  datadb::DataDb& data_db;
};

}  // namespace brenvo_agent::controller::action
