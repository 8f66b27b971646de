#pragma once
// An agent environment for provisioning tests: every fixed path inside one
// temporary tree, a machine named "node.example", a /proc with 4 GiB of memory,
// and the settings of a test API server.
#include <filesystem>
#include <fstream>

#include "platform/agent_env.hpp"
#include "support/temp_dir.hpp"

namespace brenvo_agent::test_support {

inline platform::AgentEnv provision_env(const TempDir& root) {
  namespace fs = std::filesystem;
  platform::AgentEnv env;
  env.paths.download_dir = root.path() / "var/lib/brenvo/files";
  env.paths.unit_dir = root.path() / "lib/systemd/system";
  env.paths.proc = root.path() / "proc";
  env.paths.sys = root.path() / "sys";
  env.paths.devicetree = root.path() / "sys/firmware/devicetree/base";
  env.paths.dev = root.path() / "dev";
  for (const auto& dir : {env.paths.unit_dir, env.paths.proc, env.paths.devicetree}) fs::create_directories(dir);
  std::ofstream(env.paths.proc / "meminfo") << "MemTotal:        4194304 kB\nMemFree:          100 kB\n";
  std::ofstream(env.paths.proc / "cpuinfo") << "processor\t: 0\nprocessor\t: 1\n";
  env.system.host_name = [] { return std::expected<std::string, util::IoError>("node.example"); };
  return env;
}

}  // namespace brenvo_agent::test_support
