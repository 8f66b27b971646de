/*
 * Takes the interface names from the kernel, sorts them and removes duplicates, then opens each
 * one's statistics directory under net_dir. It reads six counter files relative to that directory
 * and sets six per-device counters. kCounters ties each file to its family by index.
 */
#include "controller/metrics/node_network.hpp"

#include <fcntl.h>

#include <algorithm>
#include <optional>

#include "controller/metrics/kernel_text.hpp"
#include "util/unique_fd.hpp"

namespace brenvo_agent::controller::metrics {
namespace {

struct CounterFile {
  const char* file;
  const char* family;
  const char* help;
};

// Order matters: index i names the file read into values[i] and the family stored in Families[i].
constexpr CounterFile kCounters[] = {
    {"rx_bytes", "node_network_receive_bytes_total", "Total bytes received"},
    {"tx_bytes", "node_network_transmit_bytes_total", "Total bytes sent"},
    {"rx_packets", "node_network_receive_packets_total", "Total packets received"},
    {"tx_packets", "node_network_transmit_packets_total", "Total packets sent"},
    {"rx_errors", "node_network_receive_errs_total", "Total errors received"},
    {"tx_errors", "node_network_transmit_errs_total", "Total errors sent"},
};

std::optional<std::uint64_t> read_counter(int dir_fd, const char* file) {
  auto& buffer = thread_buffer();
  // Reading relative to the directory fd means the six files all come from the one directory
  // opened for the interface.
  if (!read_kernel_file_at(dir_fd, file, buffer)) return std::nullopt;
  return parse_u64(trim(buffer));
}

// All six counters of one interface, or nothing when any is missing or unreadable.
std::optional<std::array<std::uint64_t, 6>> read_interface(const std::string& net_dir, const std::string& name) {
  thread_local std::string path;
  // net_dir ends in "/", so the name is appended directly, e.g. "/sys/class/net/" + "eth0" +
  // "/statistics".
  path.assign(net_dir).append(name).append("/statistics");
  // O_DIRECTORY makes the open fail unless the path is a directory; UniqueFd closes it on every
  // return.
  util::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::nullopt;
  std::array<std::uint64_t, 6> values{};
  for (size_t i = 0; i < values.size(); ++i) {
    auto value = read_counter(dir.get(), kCounters[i].file);
    // One failed file drops the whole interface, so its families are never set in part.
    if (!value) return std::nullopt;
    values[i] = *value;
  }
  return values;
}

}  // namespace

Made<NodeNetwork> NodeNetwork::create(Registry& registry, const NodeSources& sources) {
  Families families;
  // Families has six slots, one per kCounters entry.
  for (size_t i = 0; i < families.size(); ++i) {
    auto family = add_family(registry, kCounters[i].family, kCounters[i].help, MetricKind::Counter, {"device"});
    if (!family) return std::unexpected(family.error());
    families[i] = std::move(*family);
  }
  return std::make_shared<NodeNetwork>(std::move(families), (sources.sys / "class/net/").string(), sources.kernel);
}

void NodeNetwork::collect() {
  auto names = kernel_.interface_names();
  if (!names) return;
  std::sort(names->begin(), names->end());
  // Duplicates are adjacent after sorting, so unique leaves each interface once and its counters
  // are set once per collection.
  names->erase(std::unique(names->begin(), names->end()), names->end());
  for (const auto& name : *names) {
    auto values = read_interface(net_dir_, name);
    if (!values) continue;
    for (size_t i = 0; i < families_.size(); ++i) families_[i]->set({name}, static_cast<double>((*values)[i]));
  }
}

}  // namespace brenvo_agent::controller::metrics
