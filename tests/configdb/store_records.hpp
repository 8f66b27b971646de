#pragma once
// The records the store child process streams and the crash test checks: record
// n is recognisable from its number alone.
#include <cstdint>
#include <string>

#include "proto/messages.hpp"

namespace brenvo_agent::test_support {

// A family of n % 7 + 1 gauges, each valued n, big enough to span several pages
// of a transaction now and then.
inline brenvo::agent::v1::MetricFamily streamed_family(std::uint64_t n) {
  brenvo::agent::v1::MetricFamily family;
  family.set_name("family_" + std::to_string(n));
  family.set_help(std::string(200 + n % 3000, 'h'));
  family.set_field_type(brenvo::agent::v1::Gauge);
  for (std::uint64_t i = 0; i <= n % 7; ++i) {
    auto* metric = family.add_metrics();
    auto* label = metric->add_labels();
    label->set_name("n");
    label->set_value(std::to_string(n));
    metric->mutable_gauge()->set_value(static_cast<double>(n));
  }
  return family;
}

inline brenvo::agent::v1::FileInfo streamed_file_info(std::uint64_t n) {
  brenvo::agent::v1::FileInfo info;
  info.set_id("file_" + std::to_string(n));
  info.set_size(static_cast<std::uint32_t>(n));
  info.set_filename(std::string(100 + n % 500, 'f'));
  return info;
}

}  // namespace brenvo_agent::test_support
