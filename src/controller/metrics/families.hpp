#pragma once
// The registry's names as the node collectors use them.
#include <expected>
#include <memory>

#include "metrics/registry.hpp"

namespace brenvo_agent::controller::metrics {

using ::brenvo_agent::metrics::add_family;
using ::brenvo_agent::metrics::MetricKind;
using ::brenvo_agent::metrics::Registry;
using ::brenvo_agent::metrics::RegistryError;
using FamilyHandle = std::shared_ptr<::brenvo_agent::metrics::Family>;

template <typename T>
using Made = std::expected<std::shared_ptr<T>, RegistryError>;

}  // namespace brenvo_agent::controller::metrics
