// The node collectors on the real machine agree with Debian's
// prometheus-node-exporter, run as a peer of its own on a loopback port.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "controller/metrics/metric_collectors.hpp"
#include "support/node_exporter_peer.hpp"

using namespace brenvo_agent;
using namespace brenvo_agent::controller::metrics;
using test_support::NodeExporterPeer;
using test_support::ScrapedSample;

namespace {

using Series = std::map<std::vector<std::string>, double>;

// Our values of one family by label values.
Series ours(const std::vector<::brenvo_agent::metrics::GatheredFamily>& gathered, const std::string& name) {
  // Builds a key from each metric's label values in their stored order; a metric with a counter
  // gives the counter, any other gives its gauge, and a repeated label tuple keeps the last value.
  Series out;
  for (const auto& family : gathered) {
    if (family.name != name) continue;
    for (const auto& m : family.metrics) {
      std::vector<std::string> labels;
      for (const auto& l : m.labels) labels.push_back(l.value);
      out[labels] = m.counter ? *m.counter : *m.gauge;
    }
  }
  return out;
}

// The peer's values of one metric by the given label names.
Series theirs(const std::vector<ScrapedSample>& samples, const std::string& name,
              const std::vector<std::string>& label_names = {}) {
  Series out;
  for (const auto& s : samples) {
    if (s.name != name) continue;
    std::vector<std::string> labels;
    // A label the sample lacks becomes an empty string, so keys line up position by position with
    // `label_names`; with no names every sample of the metric shares the empty key and the last
    // one wins.
    for (const auto& l : label_names) labels.push_back(s.labels.count(l) ? s.labels.at(l) : "");
    out[labels] = s.value;
  }
  return out;
}

// NaN for an absent series makes every comparison against it fail, because NaN is never equal to
// or near anything, so a family missing on either side fails the test.
double single(const Series& series) { return series.empty() ? NAN : series.begin()->second; }

}  // namespace

TEST(NodeExporterAgreement, RealMachineReadingsMatch) {
  auto peer = NodeExporterPeer::start();
  if (!peer) {
    GTEST_SKIP() << "prometheus-node-exporter is not installed (dev/setup.sh installs it) or did not start";
  }
  ::brenvo_agent::metrics::Registry registry;
  auto collectors =
      MetricCollectors::create(registry, {"/proc", "/sys", platform::KernelStats::real()}, nullptr, nullptr);
  ASSERT_TRUE(collectors);
  const auto samples = peer->scrape();  // first theirs, then ours: counters may only have grown
  ASSERT_FALSE(samples.empty());
  collectors->collect_all();
  const auto gathered = registry.gather();

  EXPECT_EQ(single(ours(gathered, "node_memory_MemTotal_bytes")), single(theirs(samples, "node_memory_MemTotal_bytes")));
  // Our process start time must equal the peer's boot time exactly.
  EXPECT_EQ(single(ours(gathered, "process_start_time_seconds")), single(theirs(samples, "node_boot_time_seconds")));

  std::set<std::string> their_cpus;
  for (const auto& [labels, value] : theirs(samples, "node_cpu_seconds_total", {"cpu", "mode"})) their_cpus.insert(labels[0]);
  // The set keeps each CPU once, although the peer has one sample per CPU and mode; each CPU it
  // sees must give exactly three of our series, e.g. 4 CPUs need 12.
  EXPECT_EQ(ours(gathered, "node_cpu_seconds_total").size(), 3 * their_cpus.size());

  for (const char* load : {"node_load1", "node_load5", "node_load15"}) {
    const double mine = single(ours(gathered, load)), other = single(theirs(samples, load));
    // The tolerance is the larger of 0.5 and 20% of the peer's value: a load of 1.0 allows 0.5, a
    // load of 10 allows 2.0.
    EXPECT_NEAR(mine, other, std::max(0.5, 0.2 * other)) << load;
  }

  const std::pair<const char*, const char*> counters[] = {
      {"node_network_receive_bytes_total", "node_network_receive_bytes_total"},
      {"node_network_transmit_packets_total", "node_network_transmit_packets_total"},
      {"node_network_receive_errs_total", "node_network_receive_errs_total"},
      {"node_disk_reads_completed_total", "node_disk_reads_completed_total"},
      {"node_disk_writes_completed_total", "node_disk_writes_completed_total"},
  };
  size_t compared = 0;
  for (const auto& [mine_name, their_name] : counters) {
    const auto mine = ours(gathered, mine_name);
    for (const auto& [labels, other] : theirs(samples, their_name, {"device"})) {
      auto found = mine.find(labels);
      // Devices that only one side reports are skipped.
      if (found == mine.end()) continue;
      ++compared;
      // Ours was read after the peer's scrape, so each counter must be at least theirs and may
      // have grown by at most 1e6 or 1%, whichever is larger; for 5e8 received bytes that is 5e6.
      EXPECT_GE(found->second, other) << mine_name << " " << labels[0];
      EXPECT_LE(found->second - other, std::max(1e6, 0.01 * other)) << mine_name << " " << labels[0];
    }
  }
  // Guards against the loop passing without comparing anything.
  EXPECT_GT(compared, 0u) << "no device in common";

  const auto my_sizes = ours(gathered, "node_filesystem_size_bytes");
  // Our series must carry device, fstype and mountpoint in this order to match; labels[2] is the
  // mountpoint, and sizes must agree exactly.
  for (const auto& [labels, other] : theirs(samples, "node_filesystem_size_bytes", {"device", "fstype", "mountpoint"})) {
    auto found = my_sizes.find(labels);
    if (found != my_sizes.end()) {
      EXPECT_EQ(found->second, other) << labels[2];
    }
  }
}
