#pragma once
// How long one file download may take. The file arrives in one response message,
// and gRPC hands a message over only whole: nothing shows whether its bytes are
// still coming, so the bound is set per call from the size the file's info gives.
#include <chrono>
#include <cstdint>

#include "platform/agent_env.hpp"

namespace brenvo_agent::controller::download {

// `download_silence`, plus `download_per_mib` for each MiB of `size`. A size above
// what one message can carry counts as that much: such an answer is refused by
// the message limit anyway, and waiting longer for it would only hold the pass.
std::chrono::milliseconds download_bound(uint64_t size, const platform::Periods& periods);

}  // namespace brenvo_agent::controller::download
