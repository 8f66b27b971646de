#pragma once
// A plain copy is written to a temporary file beside its destination; a crash,
// a kill or a power cut during the copy leaves that file behind.
#include <chrono>

#include "proto/messages.hpp"

namespace brenvo_agent::controller::bundle {

// Removes, from the folders of the plain destinations of `config`, the
// temporary files of copies last written before `written_before` (logged at
// debug). Refused destinations are not looked at.
void remove_copy_leftovers(const brenvo::agent::v1::Config& config,
                           std::chrono::system_clock::time_point written_before);

}  // namespace brenvo_agent::controller::bundle
