/*
 * Checks convert_metric_families, which turns gathered families into v1::MetricFamily messages.
 * Help text is emptied, and the family's kind alone picks both the message type and the metric's
 * one-of member. Labels keep their order, and histogram buckets and summary quantiles carry over.
 * Label bytes that are not valid UTF-8 become replacement characters, so the encoded family
 * decodes again. Each test builds GatheredFamily values by hand and reads the result through the
 * protobuf accessors; no state is shared between tests.
 */
#include "metrics/convert.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "proto/codec.hpp"

using namespace brenvo_agent::metrics;

// An empty input vector yields an empty output; no family is invented.
TEST(Convert, EmptyInputGivesEmptyList) { EXPECT_TRUE(convert_metric_families({}).empty()); }

TEST(Convert, GaugeFamilyDropsHelpAndKeepsValue) {
  GatheredMetric metric;
  metric.gauge = 0.52;
  // The brace initialiser fills name, help, kind and metrics in that order; the help given here
  // must not survive conversion.
  std::vector<GatheredFamily> in{{"node_load1", "1m load average", MetricKind::Gauge, {metric}}};
  auto out = convert_metric_families(in);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name(), "node_load1");
  EXPECT_EQ(out[0].help(), "");
  EXPECT_EQ(out[0].field_type(), v1::Gauge);
  ASSERT_EQ(out[0].metrics_size(), 1);
  const auto& m = out[0].metrics(0);
  EXPECT_EQ(m.labels_size(), 0);
  // No timestamp was set on the gathered metric, so the converted one reads 0.
  EXPECT_EQ(m.timestamp_ms(), 0);
  ASSERT_EQ(m.metric_case(), v1::Metric::kGauge);
  // Exact equality holds because the double is carried over without any arithmetic on it.
  EXPECT_EQ(m.gauge().value(), 0.52);
}

// The variant follows the family's type, never the record a metric happens to carry.
TEST(Convert, VariantFollowsTheFamilyType) {
  // Only the counter is set, so for every kind but Counter and the unset kind, the metric carries
  // a record the family does not ask for.
  GatheredMetric counter_only;
  counter_only.counter = 7;
  counter_only.timestamp_ms = -12;
  // Each case pairs a family kind with the MetricType and one-of member it must produce; an unset
  // kind (nullopt) must come out as Counter.
  struct Case {
    const char* what;
    std::optional<MetricKind> kind;
    v1::MetricType type;
    v1::Metric::MetricCase variant;
  } cases[] = {
      {"counter", MetricKind::Counter, v1::Counter, v1::Metric::kCounter},
      {"unset", std::nullopt, v1::Counter, v1::Metric::kCounter},
      {"gauge", MetricKind::Gauge, v1::Gauge, v1::Metric::kGauge},
      {"summary", MetricKind::Summary, v1::Summary, v1::Metric::kSummary},
      {"untyped", MetricKind::Untyped, v1::Untyped, v1::Metric::kUntyped},
      {"histogram", MetricKind::Histogram, v1::Histogram, v1::Metric::kHistogram},
  };
  for (const auto& c : cases) {
    // A fresh single-family input per case, so one case's result cannot carry into the next.
    std::vector<GatheredFamily> in{{"f", "", c.kind, {counter_only}}};
    auto out = convert_metric_families(in);
    EXPECT_EQ(out[0].field_type(), c.type) << c.what;
    const auto& m = out[0].metrics(0);
    EXPECT_EQ(m.metric_case(), c.variant) << c.what;
    // The negative timestamp passes through unchanged for every kind, so conversion does not clamp
    // it.
    EXPECT_EQ(m.timestamp_ms(), -12) << c.what;
    if (c.variant == v1::Metric::kCounter) {
      // The stored 7 is only checked when the chosen member is the counter.
      EXPECT_EQ(m.counter().value(), 7) << c.what;
    }
    if (c.variant == v1::Metric::kGauge) {
      // For the gauge case the gauge member exists but reads 0, since the gathered metric never
      // set a gauge.
      EXPECT_EQ(m.gauge().value(), 0) << c.what;
    }
  }
}

TEST(Convert, LabelsKeepTheirOrderAndSummariesAndHistogramsTheirParts) {
  GatheredMetric labelled;
  labelled.labels = {{"cpu", "3"}, {"mode", "idle"}};
  labelled.counter = 1;
  GatheredMetric histogram;
  // Count 3 and sum 4.5, then buckets as (cumulative count, upper bound), the last bound at
  // infinity.
  histogram.histogram = HistogramValue{3, 4.5, {{1, 0.5}, {3, std::numeric_limits<double>::infinity()}}};
  GatheredMetric summary;
  // Count 9 and sum 2.5, then quantiles as (quantile, value).
  summary.summary = SummaryValue{9, 2.5, {{0.5, 0.1}, {0.99, 0.7}}};
  std::vector<GatheredFamily> in{{"c", "", MetricKind::Counter, {labelled}},
                                 {"h", "", MetricKind::Histogram, {histogram}},
                                 {"s", "", MetricKind::Summary, {summary}}};
  // Families come out in input order, which is why out[0], out[1] and out[2] are read as counter,
  // histogram and summary.
  auto out = convert_metric_families(in);
  ASSERT_EQ(out.size(), 3u);
  const auto& labels = out[0].metrics(0).labels();
  ASSERT_EQ(labels.size(), 2);
  EXPECT_EQ(labels[0].name(), "cpu");
  EXPECT_EQ(labels[0].value(), "3");
  EXPECT_EQ(labels[1].name(), "mode");
  EXPECT_EQ(labels[1].value(), "idle");

  const auto& h = out[1].metrics(0).histogram();
  ASSERT_EQ(h.bucket_size(), 2);
  EXPECT_EQ(h.bucket(0).cumulative_count(), 1u);
  EXPECT_EQ(h.bucket(0).upper_bound(), 0.5);
  EXPECT_EQ(h.bucket(1).cumulative_count(), 3u);
  // Infinity compares equal to itself, so the +Inf bound can be checked with EXPECT_EQ.
  EXPECT_EQ(h.bucket(1).upper_bound(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(h.sample_count(), 3u);
  EXPECT_EQ(h.sample_sum(), 4.5);

  const auto& s = out[2].metrics(0).summary();
  ASSERT_EQ(s.quantile_size(), 2);
  EXPECT_EQ(s.quantile(1).quantile(), 0.99);
  EXPECT_EQ(s.quantile(1).value(), 0.7);
  EXPECT_EQ(s.sample_count(), 9u);
  EXPECT_EQ(s.sample_sum(), 2.5);
}

// Mount points and device names are whatever bytes the system holds; a message
// with invalid UTF-8 would be refused by the server and block the queue.
TEST(Convert, InvalidUtf8InLabelsBecomesReplacementCharacters) {
  GatheredMetric metric;
  // From the expectations below, the mountpoint holds one byte and the device two bytes that do
  // not form valid UTF-8.
  metric.labels = {{"mountpoint", std::string("/media/caf\xe9 disk")}, {"device", "/dev/\xff\xfe"}};
  metric.gauge = 1;
  std::vector<GatheredFamily> in{{"node_filesystem_free_bytes", "", MetricKind::Gauge, {metric}}};
  auto out = convert_metric_families(in);
  const auto& labels = out[0].metrics(0).labels();
  // Each invalid byte becomes its own three-byte replacement sequence, while the valid bytes
  // around it stay as they were.
  EXPECT_EQ(labels[0].value(), "/media/caf\xef\xbf\xbd disk");
  EXPECT_EQ(labels[1].value(), "/dev/\xef\xbf\xbd\xef\xbf\xbd");
  auto bytes = brenvo_agent::proto::encode(out[0]);
  // The converted family must survive an encode and decode_as round trip through the codec.
  EXPECT_TRUE(brenvo_agent::proto::decode_as<v1::MetricFamily>(bytes)) << "the server would refuse the family";
}
