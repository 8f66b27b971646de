/*
 * Starts a thread with an empty body as a probe. When the start succeeds, the probe's handle is
 * dropped on return.
 */
#include "main/runtime_check.hpp"

namespace brenvo_agent {

std::optional<std::string> check_runtime(runtime::ThreadFactory& threads) {
  auto probe = threads.start([](std::stop_token) {});
  if (probe) return std::nullopt;
  return "Failed building the Runtime: " + probe.error().debug() + "\n";
}

}  // namespace brenvo_agent
