/*
 * Reads the per-CPU lines of /proc/stat twice in a row and publishes, for each CPU, its share of
 * user, system and idle time between the two reads as node_cpu_seconds_total. read_cpu_lines turns
 * each per-CPU line into a CpuTimes array, cpu_shares turns a before/after pair into fractions,
 * and collect pairs the two reads by position and labels each CPU with its index.
 */
#include "controller/metrics/node_cpu.hpp"

#include <charconv>
#include <vector>

#include "controller/metrics/kernel_text.hpp"

namespace brenvo_agent::controller::metrics {
namespace {

// The per-CPU lines: those after the first (aggregate) "cpu" line that begin with "cpu".
bool read_cpu_lines(const std::string& path, std::vector<CpuTimes>& out) {
  auto& buffer = thread_buffer();
  if (!read_kernel_file(path, buffer)) return false;
  out.clear();
  std::string_view rest = buffer;
  bool aggregate_seen = false;
  while (!rest.empty()) {
    auto fields = next_line(rest);
    // next_field consumes the line's first word, so `fields` is left at the first number; lines
    // such as "intr" or "ctxt" are skipped.
    if (!next_field(fields).starts_with("cpu")) continue;
    if (!aggregate_seen) {
      aggregate_seen = true;
      continue;
    }
    CpuTimes times{};
    // Only the first six numbers are read and any further columns are ignored; one column that
    // does not parse fails the whole read.
    for (auto& column : times) {
      auto value = parse_u64(next_field(fields));
      if (!value) return false;
      column = *value;
    }
    out.push_back(times);
  }
  return true;
}

}  // namespace

CpuShares cpu_shares(const CpuTimes& before, const CpuTimes& after) {
  CpuTimes increase{};
  std::uint64_t total = 0;
  for (size_t i = 0; i < increase.size(); ++i) {
    // A column that went down counts as 0, so the total never wraps.
    increase[i] = after[i] > before[i] ? after[i] - before[i] : 0;
    total += increase[i];
  }
  if (total == 0) return {};
  const auto share = [&](size_t column) { return static_cast<float>(increase[column]) / static_cast<float>(total); };
  // Indexes 0, 2 and 3 are user, system and idle in CpuTimes order; e.g. increases user 30, nice
  // 0, system 10, idle 60 give a total of 100 and shares 0.3, 0.1, 0.6.
  return {share(0), share(2), share(3)};
}

Made<NodeCpu> NodeCpu::create(Registry& registry, const NodeSources& sources) {
  auto seconds = add_family(registry, "node_cpu_seconds_total", "Seconds spent in mode", MetricKind::Counter,
                            {"cpu", "mode"});
  if (!seconds) return std::unexpected(seconds.error());
  return std::make_shared<NodeCpu>(std::move(*seconds), (sources.proc / "stat").string());
}

void NodeCpu::collect() {
  // Thread-local so the vectors keep their capacity from one collection to the next.
  thread_local std::vector<CpuTimes> first;
  thread_local std::vector<CpuTimes> second;
  if (!read_cpu_lines(stat_path_, first) || !read_cpu_lines(stat_path_, second)) return;
  // The shorter read bounds the loop, in case the number of CPU lines changed between the two
  // reads.
  const size_t count = std::min(first.size(), second.size());
  for (size_t i = 0; i < count; ++i) {
    const auto shares = cpu_shares(first[i], second[i]);
    char digits[24];
    // 24 chars hold any size_t in decimal, which needs at most 20 digits.
    const auto end = std::to_chars(digits, digits + sizeof digits, i).ptr;
    const std::string_view cpu(digits, static_cast<size_t>(end - digits));
    seconds_->set({cpu, "user"}, shares.user);
    seconds_->set({cpu, "system"}, shares.system);
    seconds_->set({cpu, "idle"}, shares.idle);
  }
}

}  // namespace brenvo_agent::controller::metrics
