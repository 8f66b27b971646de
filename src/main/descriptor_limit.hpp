#pragma once
// The agent's tasks and its scripts share one process's descriptors. The soft limit a
// service starts with (1,024 under systemd) is far below the hard one, so it is
// raised to the hard one at start-up; each Lua state has a bound of its own besides.
#include <expected>

#include "util/io_error.hpp"

namespace brenvo_agent {

std::expected<void, util::IoError> raise_descriptor_limit();

}  // namespace brenvo_agent
