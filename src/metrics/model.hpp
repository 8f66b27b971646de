#pragma once
// What gathering the registry returns: metric families in the Prometheus data
// model, owning their data. The registry itself only makes counters and gauges;
// the model carries every kind so that converting it never depends on who filled it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brenvo_agent::metrics {

enum class MetricKind { Counter, Gauge, Summary, Untyped, Histogram };

struct LabelPair {
  std::string name;
  std::string value;
};

struct Quantile {
  double quantile = 0;
  double value = 0;
};

struct Bucket {
  std::uint64_t cumulative_count = 0;
  double upper_bound = 0;
};

struct SummaryValue {
  std::uint64_t sample_count = 0;
  double sample_sum = 0;
  std::vector<Quantile> quantiles;
};

struct HistogramValue {
  std::uint64_t sample_count = 0;
  double sample_sum = 0;
  std::vector<Bucket> buckets;
};

// One series. Only the records that were set are present; an absent one reads as
// all zeros.
struct GatheredMetric {
  std::vector<LabelPair> labels;
  std::optional<std::int64_t> timestamp_ms;
  std::optional<double> counter;
  std::optional<double> gauge;
  std::optional<double> untyped;
  std::optional<SummaryValue> summary;
  std::optional<HistogramValue> histogram;
};

struct GatheredFamily {
  std::string name;
  std::string help;
  std::optional<MetricKind> kind;  // may be unset
  std::vector<GatheredMetric> metrics;
};

}  // namespace brenvo_agent::metrics
