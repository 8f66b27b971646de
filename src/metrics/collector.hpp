#pragma once
// A collector reads one source and writes the metric families it owns. `collect`
// never fails: a source that cannot be read leaves the families at their last
// values. Several capture tasks may run the same collector at once.
namespace brenvo_agent::metrics {

class Collector {
 public:
  virtual ~Collector() = default;
  virtual void collect() = 0;
};

}  // namespace brenvo_agent::metrics
