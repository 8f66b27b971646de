#include "lua/c_stack.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "runtime/threads.hpp"

namespace brenvo_agent::lua {

// Scripts get at least as much of an agent task's stack as is kept back.
static_assert(runtime::kTaskStackSize >= 2 * kCStackReserve);
namespace {

// The lowest address of this thread's stack and the reserve for it; none when the
// system does not tell (then nothing is refused).
struct StackLimit {
  std::uintptr_t low = 0;
  std::size_t reserve = 0;
};

StackLimit find_stack_limit() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return {};
  void* low = nullptr;
  std::size_t size = 0;
  const bool found = ::pthread_attr_getstack(&attr, &low, &size) == 0;
  ::pthread_attr_destroy(&attr);
  if (!found) return {};
  return {reinterpret_cast<std::uintptr_t>(low), std::min(size / 2, kCStackReserve)};
}

// Whether less than the reserve divided by `parts` is left on this thread's stack.
bool left_below(std::size_t parts) {
  thread_local const StackLimit limit = find_stack_limit();
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return limit.low != 0 && here - limit.low < limit.reserve / parts;
}

int stack_short(lua_State* L) {
  lua_pushboolean(L, c_stack_short());
  return 1;
}

// The library's resume and wrap, called only while the C stack is long enough; tail
// calls, so the library's errors still name the function as the script called it.
constexpr const char* kGuardChunk = R"(
local short, resume, wrap = ...
coroutine.resume = function(...)
  if short() then error('C stack overflow', 0) end
  return resume(...)
end
coroutine.wrap = function(f)
  if type(f) ~= 'function' then return wrap(f) end
  local resume_wrapped = wrap(f)
  return function(...)
    if short() then error('C stack overflow', 0) end
    return resume_wrapped(...)
  end
end
)";

}  // namespace

bool c_stack_short() { return left_below(1); }

bool c_stack_exhausted() { return left_below(2); }

void guard_nested_resumes(lua_State* L) {
  if (luaL_loadbuffer(L, kGuardChunk, std::char_traits<char>::length(kGuardChunk), "=c_stack") != 0) lua_error(L);
  lua_pushcfunction(L, stack_short);
  lua_getglobal(L, LUA_COLIBNAME);
  lua_getfield(L, -1, "resume");
  lua_getfield(L, -2, "wrap");
  lua_remove(L, -3);
  lua_call(L, 3, 0);
}

}  // namespace brenvo_agent::lua
