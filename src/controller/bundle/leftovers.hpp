#pragma once
// A plain copy is written to a temporary file beside its destination, an
// archive unpacked into a private folder there (in the download folder where
// the destination is a mount point, its entries then copied across beside
// their places); a crash, a kill or a power cut leaves them behind.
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
// (logged at debug): their private folders, beside the destination or, where
// it is a mount point, in the download folder (inside it where an older agent
// made them), looked for at the destinations of the marks that stayed, whatever
// became of their bundles, and of `known` (normal paths: those of the current
// configuration and of the records), beside which an unpack that finds its
// destination recorded makes its folder without a mark; and the copies that a
// copy across into a mount point made beside their places, only where its own
// mark stayed, only those changed since it was set, and only copies of the
// entries of the private folder it copied from (kept, with the mark, while the
// destination is no mount point).
void remove_unpack_leftovers(const platform::Paths& paths, const std::set<std::string>& known,
                             std::chrono::system_clock::time_point written_before);

}  // namespace brenvo_agent::controller::bundle
