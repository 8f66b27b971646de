#include "lua/stop_request.hpp"

#include <sys/eventfd.h>

#include "lua/state_record.hpp"

namespace brenvo_agent::lua {
namespace {

void signal(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}

}  // namespace

void StopRequest::request(const std::string& reason) {
  std::lock_guard lock(mutex_);
  if (requested_.load(std::memory_order_relaxed)) return;
  reason_ = reason;
  requested_.store(true, std::memory_order_release);
  if (wake_.valid()) signal(wake_.get());
}

std::string StopRequest::message() const {
  std::lock_guard lock(mutex_);
  return "stopped: " + reason_;
}

int StopRequest::wake_fd() {
  std::lock_guard lock(mutex_);
  if (!wake_.valid()) {
    wake_ = util::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake_.valid() && requested_.load(std::memory_order_relaxed)) signal(wake_.get());
  }
  return wake_.get();
}

void keep_stop_request(lua_State* L, StopRequest* stop) {
  if (StateRecord* record = StateRecord::of(L)) record->stop = stop;
}

StopRequest* stop_request_of(lua_State* L) {
  const StateRecord* record = StateRecord::of(L);
  return record ? record->stop : nullptr;
}

void raise_if_stopped(lua_State* L, lua_Debug* event) {
  const StopRequest* stop = stop_request_of(L);
  if (!stop || !stop->requested()) return;
  if (event && event->event != LUA_HOOKCOUNT) {
    lua_Debug caller;
    if (!lua_getstack(L, 1, &caller)) return;
    // LuaJIT marks a thread running an error handler with LUA_ERRERR; an error
    // raised on entering a C handler would replace the one being raised with
    // "error in error handling". Lua code in a script's handler is stopped.
    if (lua_status(L) == LUA_ERRERR && lua_getinfo(L, "S", event) && event->what[0] == 'C') return;
  }
  {
    const std::string text = stop->message();
    lua_pushlstring(L, text.data(), text.size());
  }
  lua_error(L);
}

}  // namespace brenvo_agent::lua
