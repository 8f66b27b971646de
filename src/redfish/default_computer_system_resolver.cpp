/*
 * Builds the host's ComputerSystem from the host name, the devicetree model and serial texts,
 * /proc meminfo and cpuinfo, and the process's CPU affinity and cgroup quota. collect runs each
 * lookup in turn and fills a field only when its lookup succeeds. Only an unreadable meminfo or a
 * missing MemTotal aborts it.
 */
#include "redfish/default_computer_system_resolver.hpp"

#include <sched.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "log/log.hpp"
#include "util/utf8.hpp"

namespace brenvo_agent::redfish {
namespace {

namespace v1 = brenvo::agent::v1;
constexpr const char* kTarget = "brenvo_agent::redfish::default_computer_system_resolver";
constexpr std::string_view kPi4Prefix = "Raspberry Pi 4 Model ";

// A devicetree text, or none when unreadable or not UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = buffer.str();
  if (util::check_utf8(text)) return std::nullopt;
  return text;
}

// Strips NULs from both ends, such as the terminator a devicetree string carries.
std::string trim_nuls(std::string_view text) {
  while (!text.empty() && text.front() == '\0') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::string> host_name(const platform::SystemInfo& system) {
  log::trace(kTarget, "get_host_name()");
  auto name = system.host_name();
  if (!name) {
    log::warn(kTarget, "Failed looking up hostname: {}", name.error().text());
    return std::nullopt;
  }
  if (util::check_utf8(*name)) return std::nullopt;
  // Keeps the first label, so "node7.local" becomes "node7"; a name without a dot stays whole
  // because find returns npos.
  return name->substr(0, name->find('.'));
}

std::optional<std::string> manufacturer(const std::optional<std::string>& model) {
  if (!model) return std::nullopt;
  // Both names are matched anywhere in the model text, Raspberry Pi first; any other board leaves
  // the manufacturer unset.
  if (model->find("Raspberry Pi") != std::string::npos) return "Raspberry Pi";
  if (model->find("NVIDIA") != std::string::npos) return "NVIDIA";
  return std::nullopt;
}

std::optional<std::string> model_name(const std::optional<std::string>& model) {
  if (!model) return std::nullopt;
  // Example: "Raspberry Pi 4 Model B Rev 1.4\0" becomes "4B Rev 1.4".
  if (model->starts_with(kPi4Prefix)) return "4" + trim_nuls(std::string_view(*model).substr(kPi4Prefix.size()));
  if (model->find("NVIDIA Jetson Nano Developer Kit") != std::string::npos) return "Jetson Nano";
  return std::nullopt;
}

void add_reset_action(v1::ComputerSystem& system) {
  log::trace(kTarget, "get_actions()");
  auto* action = system.add_actions();
  action->set_name("#ComputerSystem.Reset");
  action->add_allowable_values("GracefulRestart");
}

std::string read_all(const std::filesystem::path& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  // ok is true when the stream ended good or at end of file, so an unopened file or a failed read
  // reports false.
  ok = static_cast<bool>(in) || in.eof();
  return buffer.str();
}

// The CPUs the cgroup v2 quota "<quota> <period>" allows, rounded up; none for
// "max" or an unreadable file.
std::optional<uint32_t> quota_cpus(const platform::Paths& paths) {
  bool ok = false;
  std::istringstream groups(read_all(paths.proc / "self/cgroup", ok));
  for (std::string line; std::getline(groups, line);) {
    // The cgroup v2 line has hierarchy 0 and an empty controller list; substr(4) drops "0::/" and
    // leaves the group's path.
    if (!line.starts_with("0::/")) continue;
    std::istringstream max(read_all(paths.sys / "fs/cgroup" / line.substr(4) / "cpu.max", ok));
    uint64_t quota = 0;
    uint64_t period = 0;
    // "max 100000" fails the numeric read and gives none, as does a zero period.
    if (!(max >> quota >> period) || period == 0) return std::nullopt;
    // Example: "150000 100000" gives (150000 + 99999) / 100000 = 2; a zero quota still yields 1.
    return static_cast<uint32_t>(std::max<uint64_t>(1, (quota + period - 1) / period));
  }
  return std::nullopt;
}

}  // namespace

uint32_t allowed_cpu_count(const platform::Paths& paths) {
  const uint32_t affinity = logical_cpu_count();
  const auto quota = quota_cpus(paths);
  // The quota can only lower the count: affinity 8 with quota 2 gives 2, and with quota 16 gives
  // 8.
  return quota ? std::min(affinity, *quota) : affinity;
}

uint32_t logical_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failed affinity query counts as one CPU.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

uint32_t physical_core_count(const std::string& cpuinfo, uint32_t logical) {
  std::set<std::pair<std::string, std::string>> cores;
  std::istringstream in(cpuinfo);
  std::string physical_id;
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Spaces and tabs before the colon are trimmed, so "core id\t\t: 3" yields key "core id" and
    // value "3", which starts two places past the colon.
    std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
    std::string value = line.substr(std::min(line.size(), colon + 2));
    // Each core id pairs with the physical id seen last, so the same core id on two packages
    // counts twice while hyperthreads repeating a pair count once.
    if (key == "physical id") physical_id = value;
    if (key == "core id") cores.emplace(physical_id, value);
  }
  return cores.empty() ? logical : static_cast<uint32_t>(cores.size());
}

std::expected<uint64_t, std::string> mem_total_bytes(const std::string& meminfo) {
  std::istringstream in(meminfo);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("MemTotal:")) continue;
    std::istringstream fields(line.substr(9));
    uint64_t kib = 0;
    // Example: "MemTotal: 4096000 kB" gives 4194304000 bytes; a non-numeric value ends the search
    // and fails.
    if (fields >> kib) return kib * 1024;
    break;
  }
  return std::unexpected(std::string("MemTotal not found in meminfo"));
}

std::expected<v1::ComputerSystem, std::string> DefaultComputerSystemResolver::collect() const {
  log::trace(kTarget, "collect()");
  v1::ComputerSystem system;
  add_reset_action(system);
  if (auto name = host_name(system_)) system.set_host_name(*name);

  log::trace(kTarget, "get_manufacturer()");
  const auto model_text = read_text(paths_.devicetree / "model");
  if (auto m = manufacturer(model_text)) system.set_manufacturer(*m);

  log::trace(kTarget, "get_memory_summary()");
  bool read_ok = false;
  const auto meminfo = read_all(paths_.proc / "meminfo", read_ok);
  if (!read_ok) return std::unexpected("Failed reading " + (paths_.proc / "meminfo").string());
  auto total = mem_total_bytes(meminfo);
  if (!total) return std::unexpected(total.error());
  // Truncated to whole GiB: 4194304000 bytes is about 3.9 GiB and is stored as 3.
  system.mutable_memory_summary()->set_total_system_memory_gib(
      static_cast<uint32_t>(std::trunc(static_cast<double>(*total) * std::ldexp(1.0, -30))));

  log::trace(kTarget, "get_model()");
  if (auto m = model_name(read_text(paths_.devicetree / "model"))) system.set_model(*m);

  log::trace(kTarget, "get_processor_summary()");
  const uint32_t logical = allowed_cpu_count(paths_);
  // An unreadable cpuinfo leaves the text empty, so count falls back to the logical CPU count.
  const auto cpuinfo = read_all(paths_.proc / "cpuinfo", read_ok);
  auto* processors = system.mutable_processor_summary();
  // core_count and logical_processor_count both take the allowed logical CPUs; count takes the
  // distinct physical cores.
  processors->set_core_count(logical);
  processors->set_count(physical_core_count(cpuinfo, logical));
  processors->set_logical_processor_count(logical);

  log::trace(kTarget, "get_serial_number()");
  if (auto serial = read_text(paths_.devicetree / "serial-number")) system.set_serial_number(trim_nuls(*serial));
  return system;
}

}  // namespace brenvo_agent::redfish
