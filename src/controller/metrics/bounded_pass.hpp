#pragma once
// A collector pass that can wait a long time behind a busy device (a serial line
// that another request holds while a silent station times out), run on a thread
// of its own so that a capture waits for it at most a bound. One pass at a time:
// a caller that comes while a pass is in progress waits for that one, within its
// own bound, instead of starting another. A pass left behind runs to its end and
// writes its readings then.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "runtime/clock.hpp"
#include "runtime/threads.hpp"

namespace brenvo_agent::controller::metrics {

class BoundedPass {
 public:
  BoundedPass(std::function<void()> body, runtime::Clock& clock, runtime::ThreadFactory& threads,
              std::chrono::milliseconds bound)
      : body_(std::move(body)), clock_(&clock), threads_(&threads), bound_(bound) {}

  // Waits at most the bound for a pass to end: the one in progress, or a new one.
  // False when it goes on past the bound or no thread could be started for it.
  bool run() const;

 private:
  struct State {
    std::mutex mutex;
    std::shared_ptr<std::stop_source> in_progress;  // requested once that pass has ended
  };

  std::function<void()> body_;
  runtime::Clock* clock_;
  runtime::ThreadFactory* threads_;
  std::chrono::milliseconds bound_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace brenvo_agent::controller::metrics
