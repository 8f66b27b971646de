#include "controller/controller.hpp"

#include "log/log.hpp"
#include "runtime/interval.hpp"
#include "runtime/task.hpp"

namespace brenvo_agent::controller {
namespace {

void run_pass(const std::string& target, const std::function<void()>& pass) {
  try {
    pass();
  } catch (const std::exception& e) {
    log::error(target, "Failed running a pass: {}", e.what());
  } catch (...) {
    log::error(target, "Failed running a pass");
  }
}

}  // namespace

std::expected<void, util::BoxedError> run_on_lua_thread(const std::function<void()>& work) {
  auto thread = runtime::system_threads().start([&work](std::stop_token) { work(); }, kLuaTask);
  if (!thread) {
    return std::unexpected(util::BoxedError::from_text("Failed starting a thread: " + thread.error().text()));
  }
  thread->join();
  return {};
}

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
