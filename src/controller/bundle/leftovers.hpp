#pragma once
// A plain copy is written to a temporary file beside its destination, an
// archive unpacked into a private folder there; a crash, a kill or a power cut
// leaves that file or folder behind.
#include <chrono>
#include <set>
#include <string>

#include "platform/paths.hpp"
#include "proto/messages.hpp"

namespace brenvo_agent::controller::bundle {

// Removes, from the folders of the plain destinations of `config`, the
// temporary files of copies last written before `written_before` (logged at
// debug). Refused destinations are not looked at.
void remove_copy_leftovers(const brenvo::agent::v1::Config& config,
                           std::chrono::system_clock::time_point written_before);

// Removes what unpacks cut short left, last written before `written_before`
// (logged at debug): their private folders, always beside the destination
// (inside it where an older agent made them in a mount point), and the copies
// an unpack into a mount point makes beside their places. They are looked for
// at the destinations of the marks that stayed, whatever became of their
// bundles, and of `known` (normal paths: those of the current configuration
// and of the records), beside which an unpack that finds its destination
// recorded makes its folder without a mark.
void remove_unpack_leftovers(const platform::Paths& paths, const std::set<std::string>& known,
                             std::chrono::system_clock::time_point written_before);

}  // namespace brenvo_agent::controller::bundle
