#pragma once
#include <expected>
#include <functional>
#include <string>

#include "runtime/threads.hpp"

namespace brenvo_agent::runtime {

// Runs `handler` on a thread of its own for each SIGINT, SIGTERM or SIGHUP. There
// is one handler per process: a later call replaces the earlier handler. The
// error text reads "Ctrl-C error: " + the system's description. When the
// facility's thread cannot be started nothing is installed, so the signals keep
// their default action.
std::expected<void, std::string> set_termination_handler(std::function<void()> handler,
                                                         ThreadFactory& threads = system_threads());

}  // namespace brenvo_agent::runtime
