/*
 * Fills KernelStats with functions that call getifaddrs, getloadavg, sysinfo and statvfs directly,
 * each giving nullopt when its call fails.
 */
#include "platform/kernel_stats.hpp"

#include <ifaddrs.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>

namespace brenvo_agent::platform {
namespace {

std::optional<std::vector<std::string>> real_interface_names() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<std::string> names;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Entries without a name are skipped; an interface with several addresses appears once per
    // entry.
    if (entry->ifa_name != nullptr) names.emplace_back(entry->ifa_name);
  }
  ::freeifaddrs(list);
  // The names were copied into strings before the list was freed, so nothing points into it.
  return names;
}

std::optional<std::array<double, 3>> real_load_averages() {
  std::array<double, 3> samples{};
  // A count below three is not checked; the zero-initialised slots stand for missing samples.
  if (::getloadavg(samples.data(), 3) < 0) return std::nullopt;  // unreturned samples stay 0
  return samples;
}

std::optional<SystemCounters> real_system_counters() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return std::nullopt;
  // Memory fields stay in units of mem_unit and are passed on unscaled; totalram 1000 with
  // mem_unit 4096 means 4096000 bytes.
  return SystemCounters{info.uptime, info.totalram, info.freeram, info.sharedram, info.bufferram, info.mem_unit};
}

std::optional<FilesystemUsage> real_filesystem_usage(const std::string& mount_point) {
  struct statvfs stats {};
  if (::statvfs(mount_point.c_str(), &stats) != 0) return std::nullopt;
  // Only the block size, the total and the free blocks are kept; the count of blocks available to
  // unprivileged users is not.
  return FilesystemUsage{stats.f_bsize, stats.f_blocks, stats.f_bfree};
}

}  // namespace

KernelStats KernelStats::real() {
  return KernelStats{real_interface_names, real_load_averages, real_system_counters, real_filesystem_usage};
}

}  // namespace brenvo_agent::platform
