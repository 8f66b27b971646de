#pragma once
// The kernel's statistics that no /proc or /sys root can redirect: the
// interface-address list, the load averages, sysinfo and statvfs. The node
// collectors reach them only through this seam, so tests hand in their own.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brenvo_agent::platform {

struct SystemCounters {
  std::int64_t uptime_seconds = 0;
  std::uint64_t total_ram = 0;
  std::uint64_t free_ram = 0;
  std::uint64_t shared_ram = 0;
  std::uint64_t buffer_ram = 0;
  std::uint32_t mem_unit = 1;
};

struct FilesystemUsage {
  std::uint64_t block_size = 0;   // f_bsize
  std::uint64_t blocks = 0;       // f_blocks
  std::uint64_t free_blocks = 0;  // f_bfree
};

struct KernelStats {
  // The name of every entry of getifaddrs, in list order, repeats included.
  std::function<std::optional<std::vector<std::string>>()> interface_names;
  // The 1, 5 and 15 minute load averages; a sample the system does not give is 0.
  std::function<std::optional<std::array<double, 3>>()> load_averages;
  std::function<std::optional<SystemCounters>()> system_counters;
  std::function<std::optional<FilesystemUsage>(const std::string& mount_point)> filesystem_usage;

  static KernelStats real();
};

}  // namespace brenvo_agent::platform
