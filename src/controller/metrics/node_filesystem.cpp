/*
 * Reads /proc/mounts, decodes the octal escapes in each line's device, mount point and fstype, and
 * hands all the mount points to MountUsage in one batch. It then sets the free and size gauges for
 * each mount that answered. The mount points are passed in file order, so the i-th answer belongs
 * to the i-th mount.
 */
#include "controller/metrics/node_filesystem.hpp"

#include <vector>

#include "controller/metrics/kernel_text.hpp"

namespace brenvo_agent::controller::metrics {
namespace {

struct Mount {
  std::string device;
  std::string mount_point;
  std::string fstype;
};

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// A non-blank line with fewer than three fields fails the whole parse; the fields after fstype
// (options, dump, pass) are ignored.
bool parse_mounts(std::string_view text, std::vector<Mount>& out) {
  out.clear();
  while (!text.empty()) {
    auto fields = next_line(text);
    if (trim(fields).empty()) continue;
    auto device = next_field(fields), mount_point = next_field(fields), fstype = next_field(fields);
    if (fstype.empty()) return false;
    out.push_back({decode_mount_field(device), decode_mount_field(mount_point), decode_mount_field(fstype)});
  }
  return true;
}

}  // namespace

std::string decode_mount_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // An escape needs a backslash and three octal digits inside the field; `i + 3 < size` keeps
    // the look-ahead in bounds. E.g. "\040" gives 0*64 + 4*8 + 0 = 32, a space.
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
        is_octal(field[i + 3])) {
      const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      // Three octal digits can reach 0777 = 511; a value above 255 does not fit a byte, so the
      // backslash and digits are copied as they stand.
      if (value <= 0xff) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

Made<NodeFilesystem> NodeFilesystem::create(Registry& registry, const NodeSources& sources) {
  // The order device, fstype, mountpoint must match the label array built in collect.
  const std::vector<std::string> labels{"device", "fstype", "mountpoint"};
  auto free_bytes = add_family(registry, "node_filesystem_free_bytes", "Total free space in bytes", MetricKind::Gauge, labels);
  if (!free_bytes) return std::unexpected(free_bytes.error());
  auto size_bytes = add_family(registry, "node_filesystem_size_bytes", "Filesystem size in bytes", MetricKind::Gauge, labels);
  if (!size_bytes) return std::unexpected(size_bytes.error());
  return std::make_shared<NodeFilesystem>(std::move(*free_bytes), std::move(*size_bytes),
                                          (sources.proc / "mounts").string(),
                                          MountUsage(sources.kernel, *sources.clock, *sources.threads));
}

void NodeFilesystem::collect() {
  thread_local std::vector<Mount> mounts;
  thread_local std::vector<std::string> points;
  auto& buffer = thread_buffer();
  if (!read_kernel_file(mounts_path_, buffer) || !parse_mounts(buffer, mounts)) return;
  points.clear();
  // `points` is in the same order as `mounts`, and ask returns one answer per point, so
  // `usages[i]` is always in range for `mounts[i]`.
  for (const auto& mount : mounts) points.push_back(mount.mount_point);
  const auto usages = usage_.ask(points);
  for (size_t i = 0; i < mounts.size(); ++i) {
    const auto& usage = usages[i];
    if (!usage) continue;
    const auto& mount = mounts[i];
    const std::string_view labels[] = {mount.device, mount.fstype, mount.mount_point};
    // Bytes are blocks times block size, taken in double so the product cannot wrap; e.g. 1000
    // free blocks of 4096 bytes give 4096000.
    free_bytes_->set(labels, static_cast<double>(usage->free_blocks) * static_cast<double>(usage->block_size));
    size_bytes_->set(labels, static_cast<double>(usage->blocks) * static_cast<double>(usage->block_size));
  }
}

}  // namespace brenvo_agent::controller::metrics
