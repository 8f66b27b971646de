#pragma once
// Where the node collectors read the machine: the /proc and /sys roots and the
// kernel calls no root redirects; and, for a call that may block for as long as
// a device does not answer, the clock its bounded wait runs on and the factory of
// the thread that makes it.
#include <filesystem>

#include "platform/agent_env.hpp"
#include "platform/kernel_stats.hpp"
#include "runtime/clock.hpp"
#include "runtime/threads.hpp"

namespace brenvo_agent::controller::metrics {

struct NodeSources {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
  platform::KernelStats kernel;
  runtime::Clock* clock = &runtime::system_clock();
  runtime::ThreadFactory* threads = &runtime::system_threads();

  static NodeSources from(const platform::AgentEnv& env) {
    return {env.paths.proc, env.paths.sys, env.kernel, env.clock, env.threads};
  }
};

}  // namespace brenvo_agent::controller::metrics
