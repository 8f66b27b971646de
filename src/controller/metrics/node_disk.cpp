/*
 * Parses /proc/diskstats into one DiskLine per non-blank line, sorts them by device name and sets
 * four per-device counters. The device names are views into the thread buffer, so `lines` is only
 * valid until that buffer is next filled. A single malformed line makes the parse fail, and then
 * nothing is set for any device.
 */
#include "controller/metrics/node_disk.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "controller/metrics/kernel_text.hpp"

namespace brenvo_agent::controller::metrics {
namespace {

struct DiskLine {
  std::string_view device;
  std::uint64_t reads_completed = 0;
  std::uint64_t reads_merged = 0;
  std::uint64_t writes_completed = 0;
  std::uint64_t writes_merged = 0;
};

// Fields 3 (name), 4, 5, 8 and 9 of one line.
bool parse_disk_line(std::string_view fields, DiskLine& out) {
  // Every line must have at least nine fields. Zero-based, field 2 is the name, 3 and 4 are reads
  // completed and merged, and 7 and 8 are writes completed and merged; later fields are ignored.
  std::array<std::string_view, 9> field;
  for (auto& f : field) {
    f = next_field(fields);
    if (f.empty()) return false;
  }
  auto rc = parse_u64(field[3]), rm = parse_u64(field[4]), wc = parse_u64(field[7]), wm = parse_u64(field[8]);
  if (!rc || !rm || !wc || !wm) return false;
  out = {field[2], *rc, *rm, *wc, *wm};
  return true;
}

bool parse_diskstats(std::string_view text, std::vector<DiskLine>& out) {
  out.clear();
  while (!text.empty()) {
    auto line = next_line(text);
    if (trim(line).empty()) continue;
    // The slot is appended before it is filled; on failure the whole parse returns false, and
    // collect discards `lines`.
    if (!parse_disk_line(line, out.emplace_back())) return false;
  }
  return true;
}

}  // namespace

Made<NodeDisk> NodeDisk::create(Registry& registry, const NodeSources& sources) {
  Families families;
  // Pairs each Families slot with its name and help so the loop can register all four; the first
  // failing add_family ends creation with its error.
  const std::pair<FamilyHandle*, std::pair<const char*, const char*>> table[] = {
      {&families.reads_completed, {"node_disk_reads_completed_total", "Total reads completed"}},
      {&families.reads_merged, {"node_disk_reads_merged_total", "Total number of reads merged"}},
      {&families.writes_completed, {"node_disk_writes_completed_total", "Total writes completed"}},
      {&families.writes_merged, {"node_disk_writes_merged_total", "Total number of writes merged"}},
  };
  for (const auto& [slot, names] : table) {
    auto family = add_family(registry, names.first, names.second, MetricKind::Counter, {"device"});
    if (!family) return std::unexpected(family.error());
    *slot = std::move(*family);
  }
  return std::make_shared<NodeDisk>(std::move(families), (sources.proc / "diskstats").string());
}

void NodeDisk::collect() {
  thread_local std::vector<DiskLine> lines;
  auto& buffer = thread_buffer();
  if (!read_kernel_file(diskstats_path_, buffer) || !parse_diskstats(buffer, lines)) return;
  // Stable, so devices with the same name keep their file order.
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.device < b.device; });
  for (const auto& line : lines) {
    // Counts go through double, which keeps them exact only up to 2^53.
    families_.reads_completed->set({line.device}, static_cast<double>(line.reads_completed));
    families_.reads_merged->set({line.device}, static_cast<double>(line.reads_merged));
    families_.writes_completed->set({line.device}, static_cast<double>(line.writes_completed));
    families_.writes_merged->set({line.device}, static_cast<double>(line.writes_merged));
  }
}

}  // namespace brenvo_agent::controller::metrics
