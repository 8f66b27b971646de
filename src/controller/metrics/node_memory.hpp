#pragma once
// node_memory_MemTotal_bytes, node_memory_MemAvailable_bytes and
// node_memory_MemFree_bytes from /proc/meminfo, or from sysinfo when the file
// cannot be read or parsed. "Free" counts buffers and caches; "Available" is
// total minus that.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "controller/metrics/collector.hpp"
#include "controller/metrics/families.hpp"
#include "controller/metrics/node_sources.hpp"

namespace brenvo_agent::controller::metrics {

// The amounts node_memory uses, in bytes; a key not listed is 0.
struct MemoryTable {
  std::uint64_t mem_total = 0;
  std::uint64_t mem_free = 0;
  std::uint64_t buffers = 0;
  std::uint64_t cached = 0;
  std::uint64_t s_reclaimable = 0;
  std::uint64_t shmem = 0;
};

// Lines "Key: amount kB" (kibibytes) or "Key: amount" (a count, as HugePages_Total).
// Nothing for a text with no line or with a line of another shape.
std::optional<MemoryTable> parse_meminfo(std::string_view text);

class NodeMemory : public Collector {
 public:
  struct Families {
    FamilyHandle total;
    FamilyHandle available;
    FamilyHandle free;
  };
  static Made<NodeMemory> create(Registry& registry, const NodeSources& sources);
  NodeMemory(Families families, std::string meminfo_path, platform::KernelStats kernel)
      : families_(std::move(families)), meminfo_path_(std::move(meminfo_path)), kernel_(std::move(kernel)) {}
  void collect() override;

 private:
  std::optional<MemoryTable> read_table() const;

  Families families_;
  std::string meminfo_path_;
  platform::KernelStats kernel_;
};

}  // namespace brenvo_agent::controller::metrics
