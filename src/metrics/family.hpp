#pragma once
// One metric family of the registry: a counter or gauge with fixed label names.
//
// Every value is a double written atomically; the last write wins. A value is
// always *set*: counters here follow kernel readings, and a reset followed by an
// add would let two concurrent writers leave the sum of both readings. An
// unlabelled family holds one value from the start (0); a labelled one holds a
// series per distinct combination of label values, made on its first write and
// never removed, kept in the order of its label values.
#include <atomic>
#include <initializer_list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/model.hpp"

namespace brenvo_agent::metrics {

class Family {
 public:
  // `kind` is Counter or Gauge.
  Family(std::string name, std::string help, MetricKind kind, std::vector<std::string> label_names = {});
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  const std::string& name() const { return name_; }

  // The unlabelled value. Ignored on a labelled family.
  void set(double value);
  // The series of `label_values`, given in the order of the label names. A write
  // with another number of values than there are label names is ignored.
  void set(std::span<const std::string_view> label_values, double value);
  void set(std::initializer_list<std::string_view> label_values, double value) {
    set(std::span<const std::string_view>(label_values.begin(), label_values.size()), value);
  }

  // The current values; a labelled family without series gives no metric.
  GatheredFamily gather() const;

 private:
  struct KeyLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                          [](std::string_view x, std::string_view y) { return x < y; });
    }
  };
  using Series = std::map<std::vector<std::string>, std::unique_ptr<std::atomic<double>>, KeyLess>;

  std::atomic<double>& series(std::span<const std::string_view> label_values);
  GatheredMetric metric(std::span<const std::string> label_values, double value) const;

  const std::string name_;
  const std::string help_;
  const MetricKind kind_;
  const std::vector<std::string> label_names_;
  std::atomic<double> single_{0.0};
  mutable std::shared_mutex series_mutex_;  // guards the map's shape, not the values
  Series series_;
};

}  // namespace brenvo_agent::metrics
