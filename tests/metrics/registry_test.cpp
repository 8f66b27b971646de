/*
 * Exercises the metric Registry. add_family registers a named family with help, kind and optional
 * label names, and returns either a handle or an AlreadyRegistered error. gather() snapshots the
 * families in registration order as GatheredFamily values. Unlabelled families appear with a zero
 * reading before any write; labelled families appear only once a series has been written. The
 * tests also check that set() stores a reading instead of adding to it, that concurrent setters
 * and a concurrent gather never see a sum, and that process_registry() returns one shared
 * instance.
 */
#include "metrics/registry.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace brenvo_agent::metrics;

namespace {

// Family names in gathered order, so one comparison checks both membership and order.
std::vector<std::string> names(const std::vector<GatheredFamily>& families) {
  std::vector<std::string> out;
  for (const auto& f : families) out.push_back(f.name);
  return out;
}

// Label values of one metric, in the order gather gives them.
std::vector<std::string> label_values(const GatheredMetric& metric) {
  std::vector<std::string> out;
  for (const auto& l : metric.labels) out.push_back(l.value);
  return out;
}

}  // namespace

TEST(Registry, GathersInRegistrationOrderLeavingOutLabelledFamiliesWithoutSeries) {
  Registry registry;
  auto load = add_family(registry, "node_load1", "1m load average", MetricKind::Gauge);
  auto disk = add_family(registry, "node_disk_reads_completed_total", "Total reads completed", MetricKind::Counter,
                         {"device"});
  auto uptime = add_family(registry, "process_cpu_seconds_total", "help", MetricKind::Counter);
  // Each result converts to true only when registration succeeded; disk is the one labelled
  // family.
  ASSERT_TRUE(load && disk && uptime);

  auto gathered = registry.gather();
  // The labelled disk family has no series yet, so it is left out; the two unlabelled families
  // show up with zero readings.
  EXPECT_EQ(names(gathered), (std::vector<std::string>{"node_load1", "process_cpu_seconds_total"}));
  ASSERT_EQ(gathered[0].metrics.size(), 1u);
  EXPECT_EQ(gathered[0].help, "1m load average");
  EXPECT_EQ(gathered[0].kind, MetricKind::Gauge);
  EXPECT_EQ(gathered[0].metrics[0].gauge, 0.0);
  EXPECT_TRUE(gathered[0].metrics[0].labels.empty());
  EXPECT_EQ(gathered[1].metrics[0].counter, 0.0);

  (*disk)->set({"sda"}, 7);
  // After one write, the labelled family takes its place between the others: the order is set by
  // registration, not by write.
  EXPECT_EQ(names(registry.gather()),
            (std::vector<std::string>{"node_load1", "node_disk_reads_completed_total", "process_cpu_seconds_total"}));
}

TEST(Registry, SecondRegistrationOfANameFailsAndChangesNothing) {
  Registry registry;
  ASSERT_TRUE(add_family(registry, "node_cpu_seconds_total", "Seconds spent in mode", MetricKind::Counter,
                         {"cpu", "mode"}));
  // Same name with a different help and kind: the name alone makes it a duplicate.
  auto again = add_family(registry, "node_cpu_seconds_total", "other", MetricKind::Gauge);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().name, "node_cpu_seconds_total");
  // debug() renders the error as its kind followed by the quoted name in parentheses.
  EXPECT_EQ(again.error().debug(), "AlreadyRegistered(\"node_cpu_seconds_total\")");
  auto gathered = registry.gather();
  EXPECT_TRUE(gathered.empty());  // the first one has no series; the refused one was never added
}

TEST(Registry, SeriesAreMadeOnFirstWriteKeptInLabelOrderAndSetNotAdded) {
  Registry registry;
  // The result is dereferenced directly because this is the registry's first family of that name.
  auto family = *add_family(registry, "node_cpu_seconds_total", "h", MetricKind::Counter, {"cpu", "mode"});
  family->set({"1", "user"}, 3);
  family->set({"0", "user"}, 5);
  family->set({"0", "idle"}, 2);
  family->set({"1", "user"}, 1);   // lower reading: the counter follows it
  family->set({"0"}, 9);           // wrong number of values: ignored
  family->set(4);                  // unlabelled write on a labelled family: ignored

  auto gathered = registry.gather();
  ASSERT_EQ(gathered.size(), 1u);
  const auto& metrics = gathered[0].metrics;
  // Four accepted writes touch three distinct label tuples, so there are three series; the two
  // ignored writes add none.
  ASSERT_EQ(metrics.size(), 3u);
  // Series come out sorted by label values ("0" before "1", "idle" before "user"), not in
  // first-write order, since {"1","user"} was written first.
  EXPECT_EQ(label_values(metrics[0]), (std::vector<std::string>{"0", "idle"}));
  EXPECT_EQ(label_values(metrics[1]), (std::vector<std::string>{"0", "user"}));
  EXPECT_EQ(label_values(metrics[2]), (std::vector<std::string>{"1", "user"}));
  // Label names come from the family's declared names, paired with the values by position.
  EXPECT_EQ(metrics[0].labels[0].name, "cpu");
  EXPECT_EQ(metrics[0].labels[1].name, "mode");
  EXPECT_EQ(metrics[0].counter, 2.0);
  EXPECT_EQ(metrics[1].counter, 5.0);
  // The series reads 1, the last reading, not 3 + 1: set replaces the value.
  EXPECT_EQ(metrics[2].counter, 1.0);
  // A counter family's metric leaves the gauge field empty.
  EXPECT_FALSE(metrics[2].gauge);
}

TEST(Registry, ConcurrentWritersLeaveOneOfTheirReadingsNeverASum) {
  Registry registry;
  auto single = *add_family(registry, "process_cpu_seconds_total", "h", MetricKind::Counter);
  auto labelled = *add_family(registry, "node_network_receive_bytes_total", "h", MetricKind::Counter, {"device"});
  // Each writer sets one fixed reading 20000 times on both families; if writes were added
  // together, a value such as 3000 would show.
  auto writer = [&](double reading) {
    for (int i = 0; i < 20000; ++i) {
      single->set(reading);
      labelled->set({"eth0"}, reading);
    }
  };
  std::thread a(writer, 1000.0);
  std::thread b(writer, 2000.0);
  // The reader gathers while the writers run; before either writer's first set a counter still
  // reads 0, so 0 is allowed here but not at the end.
  std::thread reader([&] {
    for (int i = 0; i < 2000; ++i) {
      for (const auto& family : registry.gather()) {
        for (const auto& metric : family.metrics) {
          // Dereferenced without a check because both families are counters, so every metric
          // carries a counter reading.
          const double v = *metric.counter;
          ASSERT_TRUE(v == 0.0 || v == 1000.0 || v == 2000.0) << family.name << " held " << v;
        }
      }
    }
  });
  a.join();
  b.join();
  reader.join();
  for (const auto& family : registry.gather()) {
    // Each family ends with a single series: the unlabelled one by default, the labelled one for
    // eth0.
    ASSERT_EQ(family.metrics.size(), 1u);
    const double v = *family.metrics[0].counter;
    EXPECT_TRUE(v == 1000.0 || v == 2000.0) << family.name << " held " << v;
  }
}

TEST(Registry, ProcessRegistryIsOneInstance) {
  // Two calls give the same pointer, so every caller shares one registry.
  EXPECT_EQ(process_registry().get(), process_registry().get());
}
