#pragma once
// Whether an entry of an unpacked archive is already in place, so that an
// unchanged archive unpacked again replaces nothing and writes nothing.
#include <sys/stat.h>

#include <string>

namespace brenvo_agent::controller::bundle {

// Whether the entry `name` in the folder open at `to`, whose status was read as
// `existing`, already is what the stage (`from`) holds at that name, with status
// `staged`: a file with the same bytes, mode, owner and time, the same link, or
// a FIFO or device node with the same mode, owner and device numbers.
bool already_there(int from, int to, const std::string& name, const struct stat& staged, const struct stat& existing);

// The target of the link `name` in the folder open at `folder`; empty when it
// cannot be read.
std::string link_text(int folder, const std::string& name);

}  // namespace brenvo_agent::controller::bundle
