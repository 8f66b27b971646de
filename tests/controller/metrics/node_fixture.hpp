#pragma once
// A machine for the node collectors: /proc and /sys fixture trees in a temporary
// directory and kernel calls that answer what the test set.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "controller/metrics/node_sources.hpp"
#include "metrics/registry.hpp"
#include "support/temp_dir.hpp"

namespace brenvo_agent::controller::metrics::fixture {

struct FakeKernel {
  std::mutex mutex;
  std::optional<std::vector<std::string>> interface_names;
  std::optional<std::array<double, 3>> load_averages;
  std::optional<platform::SystemCounters> system_counters;
  std::map<std::string, platform::FilesystemUsage> filesystems;
  std::vector<std::string> statvfs_calls;
  // Mount points whose statvfs blocks, as on a frozen FUSE or hung NFS mount,
  // until the test releases them.
  std::set<std::string> hung;
  std::condition_variable changed;

  void hang(const std::string& mount_point) {
    std::lock_guard l(mutex);
    hung.insert(mount_point);
  }
  void release_all() {
    std::lock_guard l(mutex);
    hung.clear();
    changed.notify_all();
  }
  size_t calls_of(const std::string& mount_point) {
    std::lock_guard l(mutex);
    return static_cast<size_t>(std::count(statvfs_calls.begin(), statvfs_calls.end(), mount_point));
  }
  // Waits (a generous bound, not a speed) until statvfs of `mount_point` was called `count` times.
  bool wait_for_calls(const std::string& mount_point, size_t count) {
    std::unique_lock l(mutex);
    return changed.wait_for(l, std::chrono::seconds(60), [&] {
      return static_cast<size_t>(std::count(statvfs_calls.begin(), statvfs_calls.end(), mount_point)) >= count;
    });
  }
};

// Releases every hung mount when it goes, so that no call stays blocked after a test.
struct ReleaseOnExit {
  std::shared_ptr<FakeKernel> kernel;
  ~ReleaseOnExit() { kernel->release_all(); }
};

inline platform::KernelStats kernel_of(const std::shared_ptr<FakeKernel>& fake) {
  return platform::KernelStats{
      [fake] { std::lock_guard l(fake->mutex); return fake->interface_names; },
      [fake] { std::lock_guard l(fake->mutex); return fake->load_averages; },
      [fake] { std::lock_guard l(fake->mutex); return fake->system_counters; },
      [fake](const std::string& path) -> std::optional<platform::FilesystemUsage> {
        std::unique_lock l(fake->mutex);
        fake->statvfs_calls.push_back(path);
        fake->changed.notify_all();
        fake->changed.wait(l, [&] { return !fake->hung.contains(path); });
        auto found = fake->filesystems.find(path);
        if (found == fake->filesystems.end()) return std::nullopt;
        return found->second;
      }};
}

class NodeMachine {
 public:
  NodeMachine() {
    std::filesystem::create_directories(root_.path() / "proc");
    std::filesystem::create_directories(root_.path() / "sys");
  }
  NodeSources sources() const { return {root_.path() / "proc", root_.path() / "sys", kernel_of(kernel)}; }
  // An environment whose machine is this one.
  void place_in(platform::AgentEnv& env) const {
    env.paths.proc = root_.path() / "proc";
    env.paths.sys = root_.path() / "sys";
    env.kernel = kernel_of(kernel);
  }

  // Writes a file under the fixture root ("proc/stat", "sys/class/...").
  void write(const std::string& relative, const std::string& text) const {
    const auto path = root_.path() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  // Every source of the node collectors with a reading, so that all 22 families hold values.
  void fill() const {
    write("proc/stat", "cpu 1 1 1 1 1 1\ncpu0 1 1 1 1 1 1\nbtime 1700000000\n");
    write("proc/diskstats", "8 0 sda 1 2 3 4 5 6 7 8 9\n");
    write("proc/mounts", "/dev/sda1 / ext4 rw 0 0\n");
    write("proc/meminfo", "MemTotal: 10 kB\n");
    write("sys/class/thermal/thermal_zone0/temp", "40000\n");
    for (const char* f : {"rx_bytes", "tx_bytes", "rx_packets", "tx_packets", "rx_errors", "tx_errors"}) {
      write(std::string("sys/class/net/lo/statistics/") + f, "1\n");
    }
    std::lock_guard lock(kernel->mutex);
    kernel->filesystems["/"] = {4096, 10, 5};
    kernel->load_averages = std::array<double, 3>{1, 2, 3};
    kernel->interface_names = std::vector<std::string>{"lo"};
  }
  void remove(const std::string& relative) const { std::filesystem::remove(root_.path() / relative); }

  // The value of one series as gathered, if the registry has it.
  std::optional<double> value(const std::string& family, const std::vector<std::string>& labels = {}) const {
    for (const auto& f : registry.gather()) {
      if (f.name != family) continue;
      for (const auto& m : f.metrics) {
        std::vector<std::string> values;
        for (const auto& l : m.labels) values.push_back(l.value);
        if (values == labels) return m.counter ? m.counter : m.gauge;
      }
    }
    return std::nullopt;
  }
  // The label values of every series of a family, in gathered order.
  std::vector<std::vector<std::string>> series(const std::string& family) const {
    std::vector<std::vector<std::string>> out;
    for (const auto& f : registry.gather()) {
      if (f.name != family) continue;
      for (const auto& m : f.metrics) {
        std::vector<std::string> values;
        for (const auto& l : m.labels) values.push_back(l.value);
        out.push_back(values);
      }
    }
    return out;
  }

  std::shared_ptr<FakeKernel> kernel = std::make_shared<FakeKernel>();
  mutable ::brenvo_agent::metrics::Registry registry;

 private:
  test_support::TempDir root_;
};

}  // namespace brenvo_agent::controller::metrics::fixture
