#pragma once
// Where every long-lived thread of the agent is started. Starting a thread can
// fail (resources exhausted); callers get that as a value instead of an exception,
// and tests replace the factory to make it fail on purpose.
#include <cstddef>
#include <expected>
#include <functional>
#include <stop_token>
#include <thread>

#include "util/io_error.hpp"

namespace brenvo_agent::runtime {

class ThreadFactory {
 public:
  virtual ~ThreadFactory() = default;
  // Starts `body` on a new thread; it is asked to stop through its token when the
  // returned thread is destroyed or `request_stop` is called.
  virtual std::expected<std::jthread, util::IoError> start(std::function<void(std::stop_token)> body) = 0;
};

// The stack every thread of system_threads() reserves. Most tasks run Lua (trigger
// types and their lambdas, the tunnel's requests, the fan and LED loops, the blade
// driver's callers), and LuaJIT does not watch the C stack: a script recursing
// through C functions (a gsub callback calling gsub, a resume inside a resume, a
// constructor re-entered from __index) uses C stack for every level until one of
// LuaJIT's own limits stops it, the Lua stack's slots or the state's memory cap.
// Within one coroutine that takes up to 40 MiB (58 MiB in a sanitizer build);
// 256 MiB leaves room for that and for the reserve below which a script's resumes
// are refused (lua/c_stack.hpp). Untouched stack pages cost address space only,
// which a 64-bit process has plenty of; pages a deep script touched stay with its
// thread.
inline constexpr std::size_t kTaskStackSize = std::size_t{256} << 20;

// Makes real OS threads, each with a stack of kTaskStackSize.
ThreadFactory& system_threads();

}  // namespace brenvo_agent::runtime
