#include "controller/lua_task.hpp"

namespace brenvo_agent::controller {

std::expected<void, util::BoxedError> run_on_lua_thread(const std::function<void()>& work) {
  auto thread = runtime::system_threads().start([&work](std::stop_token) { work(); }, kLuaTask);
  if (!thread) {
    return std::unexpected(util::BoxedError::from_text("Failed starting a thread: " + thread.error().text()));
  }
  thread->join();
  return {};
}

}  // namespace brenvo_agent::controller
