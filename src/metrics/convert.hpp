#pragma once
// Turns gathered families into the API's MetricFamily messages, as uploaded,
// queued and returned through the tunnel. Help texts are not sent. Every text is
// made valid UTF-8: label values are bytes of the system (mount points, device
// names), and a message the server cannot decode would be refused for ever.
#include <optional>
#include <span>
#include <vector>

#include "metrics/model.hpp"
#include "proto/messages.hpp"

namespace brenvo_agent::metrics {

namespace v1 = ::brenvo::agent::v1;

// One MetricFamily per family, in order. The value of each metric is taken from
// the record that matches the family's type (an unset type counts as counter),
// whatever records the metric carries.
std::vector<v1::MetricFamily> convert_metric_families(std::span<const GatheredFamily> families);
v1::Metric convert_metric(const GatheredMetric& metric, std::optional<MetricKind> kind);
void convert_label_pairs(std::span<const LabelPair> labels, v1::Metric& out);

}  // namespace brenvo_agent::metrics
