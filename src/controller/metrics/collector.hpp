#pragma once
// The collectors' interface as the metrics controller names it.
#include "metrics/collector.hpp"

namespace brenvo_agent::controller::metrics {

using ::brenvo_agent::metrics::Collector;

}  // namespace brenvo_agent::controller::metrics
