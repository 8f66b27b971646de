/*
 * Builds a MemoryTable from /proc/meminfo, or from sysinfo counters when the file cannot be read
 * or parsed. It then takes "free" as MemFree + Buffers + Cached + SReclaimable − Shmem, with
 * saturating sums and a floor of 0, and sets total, free, and available as total minus free.
 */
#include "controller/metrics/node_memory.hpp"

#include <limits>

#include "controller/metrics/kernel_text.hpp"

namespace brenvo_agent::controller::metrics {
namespace {

// Keys must match exactly; any other key gets nullptr, so its line is still checked but its amount
// is dropped.
std::uint64_t* slot_of(MemoryTable& table, std::string_view key) {
  if (key == "MemTotal") return &table.mem_total;
  if (key == "MemFree") return &table.mem_free;
  if (key == "Buffers") return &table.buffers;
  if (key == "Cached") return &table.cached;
  if (key == "SReclaimable") return &table.s_reclaimable;
  if (key == "Shmem") return &table.shmem;
  return nullptr;
}

// The amount of one line in bytes, or nothing when the line has another shape.
std::optional<std::uint64_t> line_amount(std::string_view rest) {
  auto amount = parse_u64(next_field(rest));
  const auto unit = next_field(rest);
  // A line with a third field has the wrong shape. With no unit the number is a plain count; e.g.
  // " 16384 kB" gives 16777216 bytes.
  if (!amount || !next_field(rest).empty()) return std::nullopt;
  if (unit.empty()) return amount;
  // Amounts whose kibibyte-to-byte product would pass 2^64 − 1 are rejected instead of wrapped.
  if (unit != "kB" || *amount > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
  return *amount * 1024;
}

std::optional<MemoryTable> table_from(const platform::SystemCounters& counters) {
  // sysinfo counts in units of mem_unit bytes. Cached and SReclaimable have no counterpart there
  // and stay 0.
  const std::uint64_t unit = counters.mem_unit;
  return MemoryTable{counters.total_ram * unit, counters.free_ram * unit, counters.buffer_ram * unit, 0, 0,
                     counters.shared_ram * unit};
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  // __builtin_add_overflow reports a wrap, and the sum then clamps to the largest value.
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace

std::optional<MemoryTable> parse_meminfo(std::string_view text) {
  MemoryTable table;
  bool any = false;
  while (!text.empty()) {
    auto line = next_line(text);
    if (trim(line).empty()) continue;
    const size_t colon = line.find(':');
    // A missing colon or an empty key fails the whole text, which sends read_table to sysinfo.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    auto amount = line_amount(line.substr(colon + 1));
    if (!amount) return std::nullopt;
    if (auto* slot = slot_of(table, line.substr(0, colon))) *slot = *amount;
    // Every well-formed line counts, known key or not, so only an empty or blank text gives
    // nothing.
    any = true;
  }
  if (!any) return std::nullopt;
  return table;
}

Made<NodeMemory> NodeMemory::create(Registry& registry, const NodeSources& sources) {
  Families families;
  const std::pair<FamilyHandle*, std::pair<const char*, const char*>> table[] = {
      {&families.total, {"node_memory_MemTotal_bytes", "Total memory in bytes"}},
      {&families.available, {"node_memory_MemAvailable_bytes", "Available memory in bytes"}},
      {&families.free, {"node_memory_MemFree_bytes", "Free memory in bytes"}},
  };
  for (const auto& [slot, names] : table) {
    auto family = add_family(registry, names.first, names.second, MetricKind::Gauge);
    if (!family) return std::unexpected(family.error());
    *slot = std::move(*family);
  }
  return std::make_shared<NodeMemory>(std::move(families), (sources.proc / "meminfo").string(), sources.kernel);
}

std::optional<MemoryTable> NodeMemory::read_table() const {
  auto& buffer = thread_buffer();
  if (read_kernel_file(meminfo_path_, buffer)) {
    // A file that reads but does not parse also falls back to sysinfo.
    if (auto table = parse_meminfo(buffer)) return table;
  }
  auto counters = kernel_.system_counters();
  if (!counters) return std::nullopt;
  return table_from(*counters);
}

void NodeMemory::collect() {
  // Without the file and without sysinfo there is no reading; zeros would claim
  // a machine without memory.
  auto table = read_table();
  if (!table) return;
  const std::uint64_t gains = add_saturating(add_saturating(table->mem_free, table->buffers),
                                             add_saturating(table->cached, table->s_reclaimable));
  // Floors at 0 when Shmem exceeds the sum; e.g. MemFree 2, Buffers 1, Cached 4, SReclaimable 1
  // and Shmem 1 GiB give 7 GiB free.
  const std::uint64_t free = table->shmem > gains ? 0 : gains - table->shmem;
  const double total = static_cast<double>(table->mem_total);
  families_.total->set(total);
  families_.free->set(static_cast<double>(free));
  // Taken in double, so available may be negative if free exceeds total.
  families_.available->set(total - static_cast<double>(free));
}

}  // namespace brenvo_agent::controller::metrics
