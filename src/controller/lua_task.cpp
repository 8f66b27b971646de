#include "controller/lua_task.hpp"

namespace brenvo_agent::controller {

std::expected<void, util::BoxedError> run_on_lua_thread(runtime::ThreadFactory& threads,
                                                        const std::function<void()>& work) {
  auto thread = threads.start([&work](std::stop_token) { work(); }, kLuaTask);
  if (!thread) {
    return std::unexpected(util::BoxedError::from_text("Failed starting a thread: " + thread.error().text()));
  }
  thread->join();
  return {};
}

}  // namespace brenvo_agent::controller
