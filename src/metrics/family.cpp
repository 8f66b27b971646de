/*
 * Holds each family's current values and turns them into gathered metrics. An unlabelled family
 * writes one atomic double. A labelled one finds or makes one heap-held atomic per label
 * combination, with the map guarded by a shared mutex. gather copies each value out as a counter
 * or gauge record, chosen by the family's kind.
 */
#include "metrics/family.hpp"

#include <algorithm>
#include <mutex>

namespace brenvo_agent::metrics {

Family::Family(std::string name, std::string help, MetricKind kind, std::vector<std::string> label_names)
    : name_(std::move(name)), help_(std::move(help)), kind_(kind), label_names_(std::move(label_names)) {}

void Family::set(double value) {
  if (label_names_.empty()) single_.store(value, std::memory_order_relaxed);
}

void Family::set(std::span<const std::string_view> label_values, double value) {
  // The value count must equal the name count, because metric() pairs label_names_[i] with each
  // stored value; two values on a three-name family change nothing.
  if (label_names_.empty() || label_values.size() != label_names_.size()) return;
  series(label_values).store(value, std::memory_order_relaxed);
}

std::atomic<double>& Family::series(std::span<const std::string_view> label_values) {
  {
    // The common case takes only the shared lock; KeyLess compares the span of string_views
    // against the stored vectors without building strings.
    std::shared_lock read(series_mutex_);
    if (auto found = series_.find(label_values); found != series_.end()) return *found->second;
  }
  std::unique_lock write(series_mutex_);
  // Another writer may have inserted the same key between the shared lock's release and the
  // exclusive lock, so the lookup is repeated before inserting.
  auto found = series_.find(label_values);
  if (found == series_.end()) {
    std::vector<std::string> key(label_values.begin(), label_values.end());
    found = series_.emplace(std::move(key), std::make_unique<std::atomic<double>>(0.0)).first;
  }
  // The reference is used after the lock is dropped; the atomic sits on the heap and series are
  // never erased, so it stays valid.
  return *found->second;
}

GatheredMetric Family::metric(std::span<const std::string> label_values, double value) const {
  GatheredMetric metric;
  metric.labels.reserve(label_values.size());
  for (size_t i = 0; i < label_values.size(); ++i) metric.labels.push_back({label_names_[i], label_values[i]});
  if (kind_ == MetricKind::Counter) {
    metric.counter = value;
  } else {
    metric.gauge = value;
  }
  return metric;
}

GatheredFamily Family::gather() const {
  GatheredFamily family{name_, help_, kind_, {}};
  if (label_names_.empty()) {
    family.metrics.push_back(metric({}, single_.load(std::memory_order_relaxed)));
    return family;
  }
  // The shared lock holds the map's shape still while iterating; values are read relaxed, so a
  // concurrent set may or may not be seen.
  std::shared_lock read(series_mutex_);
  family.metrics.reserve(series_.size());
  for (const auto& [labels, value] : series_) family.metrics.push_back(metric(labels, value->load(std::memory_order_relaxed)));
  return family;
}

}  // namespace brenvo_agent::metrics
