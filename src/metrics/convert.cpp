/*
 * Converts gathered metric families into protobuf families, keeping their order. Names and label
 * text are made valid UTF-8. A missing kind is treated as Counter, and a missing value or
 * timestamp becomes 0. Each metric's value goes into the field chosen by its family's kind.
 */
#include "metrics/convert.hpp"

#include "util/debug_text.hpp"
#include "util/utf8.hpp"

namespace brenvo_agent::metrics {
namespace {

// The trailing return covers enum values outside the listed cases.
v1::MetricType type_number(std::optional<MetricKind> kind) {
  switch (kind.value_or(MetricKind::Counter)) {
    case MetricKind::Counter: return v1::Counter;
    case MetricKind::Gauge: return v1::Gauge;
    case MetricKind::Summary: return v1::Summary;
    case MetricKind::Untyped: return v1::Untyped;
    case MetricKind::Histogram: return v1::Histogram;
  }
  return v1::Counter;
}

// An absent summary leaves `out` empty. The caller has already called `mutable_summary`, so the
// summary field is still marked as set.
void convert_summary(const std::optional<SummaryValue>& summary, v1::MetricSummary& out) {
  if (!summary) return;
  out.mutable_quantile()->Reserve(static_cast<int>(summary->quantiles.size()));
  for (const auto& q : summary->quantiles) {
    auto& quantile = *out.add_quantile();
    quantile.set_quantile(q.quantile);
    quantile.set_value(q.value);
  }
  out.set_sample_count(summary->sample_count);
  out.set_sample_sum(summary->sample_sum);
}

void convert_histogram(const std::optional<HistogramValue>& histogram, v1::MetricHistogram& out) {
  if (!histogram) return;
  out.mutable_bucket()->Reserve(static_cast<int>(histogram->buckets.size()));
  for (const auto& b : histogram->buckets) {
    auto& bucket = *out.add_bucket();
    bucket.set_cumulative_count(b.cumulative_count);
    bucket.set_upper_bound(b.upper_bound);
  }
  out.set_sample_count(histogram->sample_count);
  out.set_sample_sum(histogram->sample_sum);
}

}  // namespace

void convert_label_pairs(std::span<const LabelPair> labels, v1::Metric& out) {
  out.mutable_labels()->Reserve(static_cast<int>(labels.size()));
  for (const auto& label : labels) {
    auto& pair = *out.add_labels();
    pair.set_name(util::to_valid_utf8(label.name));
    pair.set_value(util::to_valid_utf8(label.value));
  }
}

// The field filled is chosen by the family's kind, not by which optional is set. For example, a
// metric that holds only a gauge value in a family with no kind gets counter 0, and its gauge is
// dropped.
v1::Metric convert_metric(const GatheredMetric& metric, std::optional<MetricKind> kind) {
  v1::Metric out;
  convert_label_pairs(metric.labels, out);
  switch (kind.value_or(MetricKind::Counter)) {
    case MetricKind::Counter: out.mutable_counter()->set_value(metric.counter.value_or(0)); break;
    case MetricKind::Gauge: out.mutable_gauge()->set_value(metric.gauge.value_or(0)); break;
    case MetricKind::Summary: convert_summary(metric.summary, *out.mutable_summary()); break;
    case MetricKind::Untyped: out.mutable_untyped()->set_value(metric.untyped.value_or(0)); break;
    case MetricKind::Histogram: convert_histogram(metric.histogram, *out.mutable_histogram()); break;
  }
  out.set_timestamp_ms(metric.timestamp_ms.value_or(0));
  return out;
}

std::vector<v1::MetricFamily> convert_metric_families(std::span<const GatheredFamily> families) {
  // The output is sized up front, so index `i` of the output matches index `i` of the input.
  std::vector<v1::MetricFamily> out(families.size());
  for (size_t i = 0; i < families.size(); ++i) {
    const auto& family = families[i];
    auto& converted = out[i];
    converted.set_name(util::to_valid_utf8(family.name));
    converted.set_field_type(type_number(family.kind));
    converted.mutable_metrics()->Reserve(static_cast<int>(family.metrics.size()));
    for (const auto& metric : family.metrics) converted.mutable_metrics()->Add(convert_metric(metric, family.kind));
  }
  return out;
}

}  // namespace brenvo_agent::metrics
