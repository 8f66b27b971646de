#pragma once
// A collector slot kept in the set for its place; it owns no family and reads nothing.
#include "controller/metrics/collector.hpp"

namespace brenvo_agent::controller::metrics {

class CpuStats : public Collector {
 public:
  void collect() override {}
};

}  // namespace brenvo_agent::controller::metrics
