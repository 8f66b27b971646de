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

// Removes the private folders of unpacks cut short, last written before
// `written_before` (logged at debug). An unpack marks its destination in the
// download folder before it makes its folder and clears the mark after the
// folder is gone, so each such folder is found from a mark that stayed, beside
// its destination or inside it (a mount point), whatever became of its bundle.
// Also looked beside (and inside, where they are mount points) are the
// destinations of `known` (normal paths), which an unpack that changes nothing
// marks not.
void remove_unpack_leftovers(const platform::Paths& paths, const std::set<std::string>& known,
                             std::chrono::system_clock::time_point written_before);

}  // namespace brenvo_agent::controller::bundle
