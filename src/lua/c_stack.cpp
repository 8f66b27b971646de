#include "lua/c_stack.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace brenvo_agent::lua {
namespace {

// The lowest address of this thread's stack and how much must stay left of it. On a
// thread too small for Lua, or whose stack the system does not tell, nothing is ever
// enough.
constexpr std::size_t kNever = SIZE_MAX;

struct StackLimit {
  std::uintptr_t low = 0;
  std::size_t short_below = kNever;      // calls and resumes refused
  std::size_t exhausted_below = kNever;  // allocations refused
};

StackLimit find_stack_limit() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return {};
  void* low = nullptr;
  std::size_t size = 0;
  const bool found = ::pthread_attr_getstack(&attr, &low, &size) == 0;
  ::pthread_attr_destroy(&attr);
  if (!found || size < kScriptThreadStack) return {};
  StackLimit limit{reinterpret_cast<std::uintptr_t>(low), kCStackReserve, kCStackReserve / 2};
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer stops cleaning up after an unwind over more than 64 MiB of stack
  // and then reports errors that are not there: keep scripts within that.
  limit.short_below = std::max(limit.short_below, size - std::min(size, std::size_t{40} << 20));
  limit.exhausted_below = std::max(limit.exhausted_below, size - std::min(size, std::size_t{56} << 20));
#endif
  return limit;
}

// How much of this thread's stack is left below here.
std::size_t left(const StackLimit& limit) {
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) - limit.low;
}

const StackLimit& this_thread() {
  thread_local const StackLimit limit = find_stack_limit();
  return limit;
}

int stack_short(lua_State* L) {
  lua_pushboolean(L, c_stack_short());
  return 1;
}

// The library's resume and wrap, called only while the C stack is long enough; tail
// calls, so the library's errors still name the function as the script called it.
// Everything the guards call is an upvalue taken here, when the state opens: a
// script that assigns to `error` or `type` cannot switch them off.
constexpr const char* kGuardChunk = R"(
local short, resume, wrap = ...
local error, type = error, type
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

bool c_stack_too_small() { return this_thread().short_below == kNever; }

bool c_stack_short() {
  const StackLimit& limit = this_thread();
  return left(limit) < limit.short_below;
}

bool c_stack_exhausted() {
  const StackLimit& limit = this_thread();
  return left(limit) < limit.exhausted_below;
}

std::size_t c_stack_left() {
  const StackLimit& limit = this_thread();
  return limit.low == 0 ? 0 : left(limit);
}

std::size_t c_stack_reserve() {
  const StackLimit& limit = this_thread();
  return limit.low == 0 ? 0 : limit.short_below;
}

void guard_nested_resumes(lua_State* L) {
  // The entry check's refusal on a thread too small for Lua, kept so that raising it
  // there, where every allocation is refused, allocates nothing.
  lua_pushlightuserdata(L, const_cast<char*>(kSmallStackText));
  lua_pushstring(L, kSmallStackText);
  lua_rawset(L, LUA_REGISTRYINDEX);
  if (luaL_loadbuffer(L, kGuardChunk, std::char_traits<char>::length(kGuardChunk), "=c_stack") != 0) lua_error(L);
  lua_pushcfunction(L, stack_short);
  lua_getglobal(L, LUA_COLIBNAME);
  lua_getfield(L, -1, "resume");
  lua_getfield(L, -2, "wrap");
  lua_remove(L, -3);
  lua_call(L, 3, 0);
}

}  // namespace brenvo_agent::lua
