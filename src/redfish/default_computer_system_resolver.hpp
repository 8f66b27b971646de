#pragma once
// The host's Redfish ComputerSystem, from the devicetree, /proc and the host name.
#include <expected>
#include <string>

#include "platform/paths.hpp"
#include "platform/system_info.hpp"
#include "proto/messages.hpp"

namespace brenvo_agent::redfish {

class DefaultComputerSystemResolver {
 public:
  DefaultComputerSystemResolver(platform::Paths paths, platform::SystemInfo system)
      : paths_(std::move(paths)), system_(std::move(system)) {}

  // Fails only when the memory total cannot be read; every other lookup that
  // fails leaves its field absent.
  std::expected<brenvo::agent::v1::ComputerSystem, std::string> collect() const;

 private:
  platform::Paths paths_;
  platform::SystemInfo system_;
};

// The logical CPUs this process may run on: its affinity, lowered by the CPU
// quota of its control group (cgroup v2 "cpu.max" under `paths.sys`, found through
// `paths.proc`/self/cgroup), rounded up; at least 1.
uint32_t allowed_cpu_count(const platform::Paths& paths);

// The CPUs of this process's affinity mask, at least 1, and the physical cores
// that `cpuinfo` lists as distinct (physical id, core id) pairs; a cpuinfo
// without core lines (ARM) counts the logical CPUs instead, so neither is ever 0.
uint32_t logical_cpu_count();
uint32_t physical_core_count(const std::string& cpuinfo, uint32_t logical);

// MemTotal of a /proc/meminfo text, in bytes.
std::expected<uint64_t, std::string> mem_total_bytes(const std::string& meminfo);

}  // namespace brenvo_agent::redfish
