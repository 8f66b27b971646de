#pragma once
// Lambdas still running from tunnel streams that have ended. Once the server can no
// longer get its reply, a script is asked to stop; until it has ended it is counted,
// with its thread and Lua state. A stop reaches every script but one blocked in a C
// call (lua/stop_request.hpp), which runs on until that call returns; so the tunnel
// still refuses new scripts past a limit, so that a server re-issuing such a script
// on every stream cannot pile them up. A run whose reply went out while its state's
// close still waits (for a child the script left running) holds the same: it is
// counted, silently, once its close has gone on past a short bound, until its task
// returns. An ordinary close ends well within the bound and is never counted.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "lua/stop_request.hpp"

namespace brenvo_agent::controller::apiclient {

// What the script of a run-lambda request ends with when its stream ended first.
inline constexpr const char* kStreamEndedReason = "the tunnel stream ended";
// How long a run's state may go on closing after its reply before the run counts
// as left running: far longer than the close of any state that waits for nothing.
inline constexpr std::chrono::milliseconds kCloseBound{1000};

using RunClock = std::chrono::steady_clock;

// One lambda's run, as its task and the tunnel see it.
struct LambdaRun {
  bool returned = false;  // the task is done with the script
  bool left = false;      // the stream ended while it ran
  std::optional<RunClock::time_point> answered_at;  // its reply went out then, its state still closing
  const std::shared_ptr<lua::StopRequest> stop = std::make_shared<lua::StopRequest>();  // of the script's state
};

// The runs that count against the limit.
struct RunsHeld {
  size_t left = 0;     // by ended streams
  size_t closing = 0;  // after their reply, past kCloseBound
  size_t total() const { return left + closing; }
};

class LeftLambdas {
 public:
  // How many runs ended streams left running.
  size_t count() const;
  // The runs that count against `limit` now. When runs whose close is still within
  // its bound could take them to the limit, waits (at most kCloseBound) until those
  // have returned or passed the bound.
  RunsHeld held(size_t limit) const;
  // The stream ended before `run` returned: unless it has returned meanwhile, it is
  // counted (and the count logged) and asked to stop.
  void leave(LambdaRun& run);
  // `run`'s reply has gone out: unless it has returned meanwhile, its close is
  // timed until it does.
  void answered(LambdaRun& run);
  // `run`'s task is done; a run that was left is counted down and logged with
  // `failure`, the first line of the error it ended with (empty when it did not fail).
  // Called from a destructor: a line that finds no memory is given up.
  void returned(LambdaRun& run, const std::string& failure) noexcept;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  size_t left_ = 0;
  std::multiset<RunClock::time_point> closing_;  // when each run still closing was answered
};

}  // namespace brenvo_agent::controller::apiclient
