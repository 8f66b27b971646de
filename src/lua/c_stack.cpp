#include "lua/c_stack.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdint>

namespace brenvo_agent::lua {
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
  return {reinterpret_cast<std::uintptr_t>(low), std::min(size / 4, kCStackReserve)};
}

bool stack_low() {
  thread_local const StackLimit limit = find_stack_limit();
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return limit.low != 0 && here - limit.low < limit.reserve;
}

// Calls the library's function (upvalue 1) on all the arguments, unless the C stack
// is too short for the coroutine it resumes.
int resume_guarded(lua_State* L) {
  if (stack_low()) return luaL_error(L, "C stack overflow");
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

// coroutine.wrap, whose function resumes through resume_guarded.
int wrap_guarded(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  lua_pushcclosure(L, resume_guarded, 1);
  return 1;
}

void wrap(lua_State* L, const char* name, lua_CFunction wrapper) {
  lua_getfield(L, -1, name);
  lua_pushcclosure(L, wrapper, 1);
  lua_setfield(L, -2, name);
}

}  // namespace

void guard_nested_resumes(lua_State* L) {
  lua_getglobal(L, LUA_COLIBNAME);
  wrap(L, "resume", resume_guarded);
  wrap(L, "wrap", wrap_guarded);
  lua_pop(L, 1);
}

}  // namespace brenvo_agent::lua
