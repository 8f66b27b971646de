#pragma once
// Lambdas still running from tunnel streams that have ended. Once the server can no
// longer get its reply, a script is asked to stop; until it has ended it is counted,
// with its thread and Lua state. A stop reaches every script but one blocked in a C
// call (lua/stop_request.hpp), which runs on until that call returns; so the tunnel
// still refuses new scripts past a limit, so that a server re-issuing such a script
// on every stream cannot pile them up. A run whose reply went out while its state
// still closes (the close waits for a child the script left running) holds the same
// and is counted the same, silently, until its task returns.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "lua/stop_request.hpp"

namespace brenvo_agent::controller::apiclient {

// What the script of a run-lambda request ends with when its stream ended first.
inline constexpr const char* kStreamEndedReason = "the tunnel stream ended";

// One lambda's run, as its task and the tunnel see it.
struct LambdaRun {
  bool returned = false;  // the task is done with the script
  bool left = false;      // the stream ended while it ran
  bool closing = false;   // counted after its reply, while its state closed
  const std::shared_ptr<lua::StopRequest> stop = std::make_shared<lua::StopRequest>();  // of the script's state
};

class LeftLambdas {
 public:
  size_t count() const;
  // The stream ended before `run` returned: unless it has returned meanwhile, it is
  // counted (and the count logged) and asked to stop.
  void leave(LambdaRun& run);
  // `run`'s reply has gone out: unless it has returned meanwhile, it is counted
  // until it does.
  void answered(LambdaRun& run);
  // `run`'s task is done; a run that was left is counted down and logged with
  // `failure`, the first line of the error it ended with (empty when it did not fail).
  void returned(LambdaRun& run, const std::string& failure);

 private:
  mutable std::mutex mutex_;
  size_t count_ = 0;
};

}  // namespace brenvo_agent::controller::apiclient
