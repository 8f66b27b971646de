#pragma once
#include <expected>
#include <string>

#include "main/app_opts.hpp"
#include "platform/agent_env.hpp"

namespace brenvo_agent {

inline constexpr const char* kLogTarget = "brenvo_agent";
inline constexpr const char* kBuildVersion = "1.5.4+8";

// The main body, with everything it takes from its surroundings in `env` (the one
// place that builds every controller from it): returns only with an error (its debug form) or with success when
// the agent has been asked to stop.
std::expected<void, std::string> run_agent(const AppOpts& opts, const platform::AgentEnv& env);

}  // namespace brenvo_agent
