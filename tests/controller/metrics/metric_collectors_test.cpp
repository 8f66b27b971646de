// The node families as a whole: their table, the start-up state, duplicate
// registration, and one collection of the real machine.
#include "controller/metrics/metric_collectors.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "node_fixture.hpp"

using namespace brenvo_agent;
using namespace brenvo_agent::controller::metrics;
using fixture::NodeMachine;

namespace {

// One expected family: its name, kind, help text, and the label names of its first series in the
// order the registry lists them.
struct FamilyRow {
  std::string name;
  MetricKind kind;
  std::vector<std::string> labels;
  std::string help;
};

// The expected families in the order the first test checks against gather(); the function-local
// static is built once on first call and then shared by every test.
const std::vector<FamilyRow>& family_table() {
  static const std::vector<FamilyRow> rows{
      {"node_cpu_seconds_total", MetricKind::Counter, {"cpu", "mode"}, "Seconds spent in mode"},
      {"node_disk_reads_completed_total", MetricKind::Counter, {"device"}, "Total reads completed"},
      {"node_disk_reads_merged_total", MetricKind::Counter, {"device"}, "Total number of reads merged"},
      {"node_disk_writes_completed_total", MetricKind::Counter, {"device"}, "Total writes completed"},
      {"node_disk_writes_merged_total", MetricKind::Counter, {"device"}, "Total number of writes merged"},
      {"node_filesystem_free_bytes", MetricKind::Gauge, {"device", "fstype", "mountpoint"}, "Total free space in bytes"},
      {"node_filesystem_size_bytes", MetricKind::Gauge, {"device", "fstype", "mountpoint"}, "Filesystem size in bytes"},
      {"node_hwmon_temp_celsius", MetricKind::Gauge, {}, "Hardware monitor for temperature"},
      {"node_load1", MetricKind::Gauge, {}, "1m load average"},
      {"node_load5", MetricKind::Gauge, {}, "5m load average"},
      {"node_load15", MetricKind::Gauge, {}, "15m load average"},
      {"node_memory_MemTotal_bytes", MetricKind::Gauge, {}, "Total memory in bytes"},
      {"node_memory_MemAvailable_bytes", MetricKind::Gauge, {}, "Available memory in bytes"},
      {"node_memory_MemFree_bytes", MetricKind::Gauge, {}, "Free memory in bytes"},
      {"node_network_receive_bytes_total", MetricKind::Counter, {"device"}, "Total bytes received"},
      {"node_network_transmit_bytes_total", MetricKind::Counter, {"device"}, "Total bytes sent"},
      {"node_network_receive_packets_total", MetricKind::Counter, {"device"}, "Total packets received"},
      {"node_network_transmit_packets_total", MetricKind::Counter, {"device"}, "Total packets sent"},
      {"node_network_receive_errs_total", MetricKind::Counter, {"device"}, "Total errors received"},
      {"node_network_transmit_errs_total", MetricKind::Counter, {"device"}, "Total errors sent"},
      {"process_cpu_seconds_total", MetricKind::Counter, {}, "Total user and system CPU time spent in seconds"},
      {"process_start_time_seconds", MetricKind::Gauge, {}, "Start time of the process since unix epoch in seconds"},
  };
  return rows;
}

// Counts the collect() calls of a hardware slot.
struct CountingCollector : Collector {
  int calls = 0;
  // Not owned; when set, each collect() appends this slot's name, so several counting slots that
  // share one vector record the order in which they ran.
  std::vector<std::string>* order = nullptr;
  std::string name;
  void collect() override {
    ++calls;
    if (order) order->push_back(name);
  }
};

}  // namespace

// Index i of gather() must match row i of the table, so a family registered out of place fails
// here even if every field is right.
TEST(MetricCollectors, TwentyTwoFamiliesInTableOrderWithTheirHelpTexts) {
  NodeMachine machine;
  // The two nullptr arguments leave both hardware slots empty; only the node families are
  // registered.
  auto collectors = MetricCollectors::create(machine.registry, machine.sources(), nullptr, nullptr);
  ASSERT_TRUE(collectors);
  machine.fill();
  collectors->collect_all();
  auto gathered = machine.registry.gather();
  ASSERT_EQ(gathered.size(), family_table().size());
  for (size_t i = 0; i < gathered.size(); ++i) {
    const auto& row = family_table()[i];
    EXPECT_EQ(gathered[i].name, row.name);
    EXPECT_EQ(gathered[i].help, row.help) << row.name;
    EXPECT_EQ(gathered[i].kind, row.kind) << row.name;
    // Guards the metrics[0] read below; a family with no series after collect_all stops the test
    // here rather than reading past an empty vector.
    ASSERT_FALSE(gathered[i].metrics.empty()) << row.name;
    std::vector<std::string> labels;
    // Only the first series is inspected, and its label names are compared as an ordered vector,
    // so {"device", "mountpoint", "fstype"} would fail for the filesystem rows.
    for (const auto& l : gathered[i].metrics[0].labels) labels.push_back(l.name);
    EXPECT_EQ(labels, row.labels) << row.name;
  }
}

// With nothing collected, gather() lists just the nine families without labels, each with one
// series at zero; families with labels have no series yet and do not appear.
TEST(MetricCollectors, BeforeAnyCaptureOnlyUnlabelledFamiliesAtZero) {
  NodeMachine machine;
  ASSERT_TRUE(MetricCollectors::create(machine.registry, machine.sources(), nullptr, nullptr));
  std::vector<std::string> expected;
  for (const auto& row : family_table()) {
    if (row.labels.empty()) expected.push_back(row.name);
  }
  std::vector<std::string> names;
  for (const auto& family : machine.registry.gather()) {
    names.push_back(family.name);
    ASSERT_EQ(family.metrics.size(), 1u);
    // Adding counter.value_or(0) and gauge.value_or(0) checks for zero whichever kind the family
    // is: a gauge has no counter, so only its gauge counts.
    EXPECT_EQ(family.metrics[0].counter.value_or(0) + family.metrics[0].gauge.value_or(0), 0) << family.name;
  }
  // expected is built by walking the table, so this also checks that the unlabelled families come
  // out in table order.
  EXPECT_EQ(names, expected);
}

TEST(MetricCollectors, DuplicateRegistrationStopsAtTheFirstTakenName) {
  NodeMachine machine;
  ASSERT_TRUE(MetricCollectors::create(machine.registry, machine.sources(), nullptr, nullptr));
  // The registry already holds all 22 names, so this second create clashes on the very first row.
  auto second = MetricCollectors::create(machine.registry, machine.sources(), nullptr, nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().name, "node_cpu_seconds_total");

  // A name taken in the middle: the families before it stay registered, none after it is made.
  NodeMachine other;
  // Registering node_load5 first puts the clash in the middle of the table rather than at its
  // first row.
  ASSERT_TRUE(add_family(other.registry, "node_load5", "taken", MetricKind::Gauge));
  auto failed = MetricCollectors::create(other.registry, other.sources(), nullptr, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().name, "node_load5");
  std::vector<std::string> names;
  for (const auto& family : other.registry.gather()) names.push_back(family.name);
  // node_load5 comes first because it was added first. hwmon and load1 follow as the unlabelled
  // families registered before the clash. The labelled families registered ahead of them hold no
  // series and so are missing from gather(). load15 and everything after it were never made.
  EXPECT_EQ(names, (std::vector<std::string>{"node_load5", "node_hwmon_temp_celsius", "node_load1"}));
}

TEST(MetricCollectors, HardwareSlotsRunFirstAndLast) {
  NodeMachine machine;
  std::vector<std::string> order;
  auto first = std::make_shared<CountingCollector>();
  first->order = &order;
  first->name = "bitscope";
  auto last = std::make_shared<CountingCollector>();
  last->order = &order;
  last->name = "sixfab";
  // The third argument fills the slot that runs before the node collectors, and the fourth fills
  // the slot that runs after them.
  auto collectors = MetricCollectors::create(machine.registry, machine.sources(), first, last);
  ASSERT_TRUE(collectors);
  // The shared_ptr values are compared by identity, so the slots must hold the very objects passed
  // in, not copies.
  EXPECT_EQ(collectors->in_order.front(), first);
  EXPECT_EQ(collectors->in_order.back(), last);
  collectors->collect_all();
  // Only the two counting slots write to order; the node collectors between them leave no entries,
  // so this shows the two slots run in that order.
  EXPECT_EQ(order, (std::vector<std::string>{"bitscope", "sixfab"}));
}

// One collection of the machine the tests run on, through the real kernel calls.
TEST(MetricCollectors, RealProcAndSysGiveSaneValues) {
  ::brenvo_agent::metrics::Registry registry;
  // The real /proc, /sys and kernel calls replace the fixture tree, so the values below depend on
  // the host and are checked only against loose bounds.
  NodeSources sources{"/proc", "/sys", platform::KernelStats::real()};
  auto collectors = MetricCollectors::create(registry, sources, nullptr, nullptr);
  ASSERT_TRUE(collectors);
  collectors->collect_all();
  std::map<std::string, ::brenvo_agent::metrics::GatheredFamily> by_name;
  for (auto& family : registry.gather()) by_name[family.name] = family;

  std::ifstream stat("/proc/stat");
  std::string line;
  size_t cpus = 0;
  while (std::getline(stat, line)) cpus += line.starts_with("cpu") && !line.starts_with("cpu ");
  EXPECT_EQ(by_name["node_cpu_seconds_total"].metrics.size(), 3 * cpus);
  for (const auto& m : by_name["node_cpu_seconds_total"].metrics) {
    // After one collection each value is a share of the elapsed time, as cpu_shares in the node
    // collector tests computes it, so it lies in [0, 1] rather than counting seconds.
    EXPECT_TRUE(*m.counter >= 0 && *m.counter <= 1) << *m.counter;
  }
  const double total = *by_name["node_memory_MemTotal_bytes"].metrics[0].gauge;
  // A 16 MiB floor, in bytes, that any machine able to run the tests exceeds.
  EXPECT_GT(total, 16.0 * 1024 * 1024);
  EXPECT_LE(*by_name["node_memory_MemFree_bytes"].metrics[0].gauge, total);
  // A value above 1e9 seconds since the epoch is an absolute time, not a small duration such as an
  // uptime.
  EXPECT_GT(*by_name["process_start_time_seconds"].metrics[0].gauge, 1e9);
  EXPECT_GT(*by_name["process_cpu_seconds_total"].metrics[0].counter, 0);
  bool loopback = false;
  // labels[0] is the device label, as the network rows of the table give it.
  for (const auto& m : by_name["node_network_receive_bytes_total"].metrics) loopback |= m.labels[0].value == "lo";
  EXPECT_TRUE(loopback) << "getifaddrs lists the loop-back interface";
  bool root = false;
  // labels[2] is the mountpoint label, the third of device, fstype and mountpoint in the table.
  for (const auto& m : by_name["node_filesystem_size_bytes"].metrics) root |= m.labels[2].value == "/";
  EXPECT_TRUE(root) << "/proc/mounts lists /";
}
