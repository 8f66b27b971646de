/*
 * Publishes two process_ families from machine-wide readings. process_cpu_seconds_total gets the
 * uptime from the kernel's system counters. process_start_time_seconds gets the boot time from the
 * btime line of /proc/stat.
 */
#include "controller/metrics/process.hpp"

#include <optional>

#include "controller/metrics/kernel_text.hpp"

namespace brenvo_agent::controller::metrics {
namespace {

std::optional<std::uint64_t> boot_time(const std::string& stat_path) {
  auto& buffer = thread_buffer();
  if (!read_kernel_file(stat_path, buffer)) return std::nullopt;
  std::string_view rest = buffer;
  while (!rest.empty()) {
    auto line = next_line(rest);
    // Only a line that begins with exactly "btime " matches, and substr(6) skips that prefix. The
    // first match decides, and a value that does not parse gives nothing.
    if (line.starts_with("btime ")) return parse_u64(trim(line.substr(6)));
  }
  return std::nullopt;
}

}  // namespace

Made<Process> Process::create(Registry& registry, const NodeSources& sources) {
  auto cpu_seconds = add_family(registry, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds",
                                MetricKind::Counter);
  if (!cpu_seconds) return std::unexpected(cpu_seconds.error());
  auto start_time = add_family(registry, "process_start_time_seconds",
                               "Start time of the process since unix epoch in seconds", MetricKind::Gauge);
  if (!start_time) return std::unexpected(start_time.error());
  return std::make_shared<Process>(std::move(*cpu_seconds), std::move(*start_time), (sources.proc / "stat").string(),
                                   sources.kernel);
}

void Process::collect() {
  auto counters = kernel_.system_counters();
  // When the counters are unavailable the counter is set to 0 instead of being left alone.
  cpu_seconds_->set(counters ? static_cast<double>(counters->uptime_seconds) : 0.0);
  // The start time is set only when a btime line was found and parsed.
  if (auto btime = boot_time(stat_path_)) start_time_->set(static_cast<double>(*btime));
}

}  // namespace brenvo_agent::controller::metrics
