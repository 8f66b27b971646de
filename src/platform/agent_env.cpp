/*
 * Builds the production environment; only the settings come from the process.
 */
#include "platform/agent_env.hpp"

namespace brenvo_agent::platform {

AgentEnv AgentEnv::production() {
  AgentEnv env;
  env.settings = settings::SettingsSource::process();
  return env;
}

}  // namespace brenvo_agent::platform
