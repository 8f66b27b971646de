#pragma once
// node_filesystem_{free,size}_bytes{device, fstype, mountpoint}: statvfs of each
// mount point listed in /proc/mounts, in file order, with a bounded wait (see
// MountUsage); a mount whose statvfs fails or does not answer is skipped.
#include <string>
#include <string_view>

#include "controller/metrics/collector.hpp"
#include "controller/metrics/families.hpp"
#include "controller/metrics/mount_usage.hpp"
#include "controller/metrics/node_sources.hpp"

namespace brenvo_agent::controller::metrics {

// /proc/mounts writes a space, tab, line feed and backslash of a field as \040,
// \011, \012 and \134; this gives back the field's bytes. Other text is kept.
std::string decode_mount_field(std::string_view field);

class NodeFilesystem : public Collector {
 public:
  static Made<NodeFilesystem> create(Registry& registry, const NodeSources& sources);
  NodeFilesystem(FamilyHandle free_bytes, FamilyHandle size_bytes, std::string mounts_path, MountUsage usage)
      : free_bytes_(std::move(free_bytes)), size_bytes_(std::move(size_bytes)),
        mounts_path_(std::move(mounts_path)), usage_(std::move(usage)) {}
  void collect() override;

 private:
  FamilyHandle free_bytes_;
  FamilyHandle size_bytes_;
  std::string mounts_path_;
  MountUsage usage_;
};

}  // namespace brenvo_agent::controller::metrics
