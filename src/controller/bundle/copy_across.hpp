#pragma once
// Where the stage is on another mount than the destination (one that is a
// mount point of its own, whose stage lies in the download folder), a rename cannot take an
// entry across: each entry to move is first copied beside its place, under a
// private name, with its mode, owner and times, and moved from there.
#include <expected>

#include "controller/bundle/place_plan.hpp"

namespace brenvo_agent::controller::bundle {

// Copies what `plan` moves beside its places and points its moves at the
// copies, which the plan removes at its end where they were not moved.
std::expected<void, PlaceFailure> bring_over(Plan& plan);

}  // namespace brenvo_agent::controller::bundle
