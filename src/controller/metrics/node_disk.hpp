/*
 * create registers the four counter families and builds the /proc/diskstats path under the given
 * proc root. collect rereads that file on every call and holds no reading between calls.
 */
#pragma once
// node_disk_{reads,writes}_{completed,merged}_total{device} from /proc/diskstats,
// every block device listed, in order of device name.
#include <string>

#include "controller/metrics/collector.hpp"
#include "controller/metrics/families.hpp"
#include "controller/metrics/node_sources.hpp"

namespace brenvo_agent::controller::metrics {

class NodeDisk : public Collector {
 public:
  // Grouped so that create can fill the four handles from one table in a loop.
  struct Families {
    FamilyHandle reads_completed;
    FamilyHandle reads_merged;
    FamilyHandle writes_completed;
    FamilyHandle writes_merged;
  };
  static Made<NodeDisk> create(Registry& registry, const NodeSources& sources);
  NodeDisk(Families families, std::string diskstats_path)
      : families_(std::move(families)), diskstats_path_(std::move(diskstats_path)) {}
  void collect() override;

 private:
  Families families_;
  std::string diskstats_path_;
};

}  // namespace brenvo_agent::controller::metrics
