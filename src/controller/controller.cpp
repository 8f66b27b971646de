#include "controller/controller.hpp"

#include "log/log.hpp"
#include "runtime/guard.hpp"
#include "runtime/interval.hpp"
#include "runtime/task.hpp"

namespace brenvo_agent::controller {
namespace {

// A pass that fails unexpectedly is logged (unless the line finds no memory
// either), and the next one runs at its tick.
void run_pass(const std::string& target, const std::function<void()>& pass) {
  const auto ran = runtime::catch_all(pass);
  if (!ran) (void)runtime::catch_all([&] { log::error(target, "{}", ran.error().text("Failed running a pass")); });
}

}  // namespace

void spawn_periodic(std::string target, std::chrono::milliseconds period, std::function<void()> pass,
                    runtime::Clock& clock, runtime::ThreadFactory& threads, runtime::ThreadOptions options) {
  runtime::spawn(
      [target, period, pass = std::move(pass), &clock] {
        // The interval is made when the task first runs, so its first tick is now.
        runtime::Interval interval(period, clock);
        for (;;) {
          interval.tick();
          run_pass(target, pass);
        }
      },
      target, threads, options);
}

}  // namespace brenvo_agent::controller
