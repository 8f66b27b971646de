#pragma once
// The compact text of a list of queue ids for the trace log: sorted, repeats
// merged, runs of neighbours written as first:last, joined by commas
// ({1, 2, 3, 7} gives "1:3,7").
#include <cstdint>
#include <span>
#include <string>

namespace brenvo_agent::datadb {

std::string id_ranges_text(std::span<const std::uint64_t> ids);

}  // namespace brenvo_agent::datadb
