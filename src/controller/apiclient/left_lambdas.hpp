#pragma once
// Lambdas still running from tunnel streams that have ended. A script cannot be
// stopped from outside, so one the server stopped waiting for runs on, holding
// its thread and Lua state; the tunnel counts them and refuses new ones past a
// limit, so a server re-issuing a stuck script on every stream cannot pile them up.
#include <cstddef>
#include <mutex>

namespace brenvo_agent::controller::apiclient {

// One lambda's run, as its task and the tunnel see it.
struct LambdaRun {
  bool returned = false;  // the task is done with the script
  bool left = false;      // the stream ended while it ran
};

class LeftLambdas {
 public:
  size_t count() const;
  // The stream ended before `run` returned: it is counted (and the count logged)
  // unless it has returned meanwhile.
  void leave(LambdaRun& run);
  // `run`'s task is done; a run that was left is counted down (and the count logged).
  void returned(LambdaRun& run);

 private:
  mutable std::mutex mutex_;
  size_t count_ = 0;
};

}  // namespace brenvo_agent::controller::apiclient
