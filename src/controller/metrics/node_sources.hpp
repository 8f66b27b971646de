#pragma once
// Where the node collectors read the machine: the /proc and /sys roots and the
// kernel calls no root redirects.
#include <filesystem>

#include "platform/agent_env.hpp"
#include "platform/kernel_stats.hpp"

namespace brenvo_agent::controller::metrics {

struct NodeSources {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
  platform::KernelStats kernel;

  static NodeSources from(const platform::AgentEnv& env) { return {env.paths.proc, env.paths.sys, env.kernel}; }
};

}  // namespace brenvo_agent::controller::metrics
