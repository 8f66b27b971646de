#pragma once

namespace brenvo_agent {

// Only the agent's own records reach the output: the libraries it is built on
// (gRPC, protobuf) write their own lines to standard error otherwise, whatever
// their environment variables ask for.
void silence_library_logs();

}  // namespace brenvo_agent
