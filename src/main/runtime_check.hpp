#pragma once
// Tasks are threads, so "building the runtime" means being able to start one.
#include <optional>
#include <string>

#include "runtime/threads.hpp"

namespace brenvo_agent {

// Nothing when a thread can be started; otherwise the line to write before ending
// with status 101: "Failed building the Runtime: " + the cause's debug form.
std::optional<std::string> check_runtime(runtime::ThreadFactory& threads);

}  // namespace brenvo_agent
