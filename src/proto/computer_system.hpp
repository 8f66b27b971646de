#pragma once
// Equality and copy of the Redfish ComputerSystem, by which the agent tells
// whether the system it resolves now differs from the one it reported last.
#include "proto/messages.hpp"

#include <optional>

namespace brenvo_agent::proto {

using ComputerSystem = brenvo::agent::v1::ComputerSystem;

// Absent equals only absent. Otherwise every field must match: an absent text
// differs from a present empty one, the summaries compare field by field with
// the same presence rule, and the actions compare as ordered lists.
bool computer_system_eq(const std::optional<ComputerSystem>& a, const std::optional<ComputerSystem>& b);

// A deep copy of every field, present or absent; it shares nothing with `system`.
ComputerSystem computer_system_clone(const ComputerSystem& system);

}  // namespace brenvo_agent::proto
