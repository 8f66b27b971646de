#pragma once
// Runs a test body on a thread started with the stack the agent gives its Lua
// tasks, and waits for it: Lua runs only on such threads.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "lua/c_stack.hpp"

namespace brenvo_agent::test_support {

inline void run_on_lua_thread(std::function<void()> body) {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, lua::kScriptThreadStack);
  pthread_t thread;
  const auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  const int failed = ::pthread_create(&thread, &attr, run, &body);
  ::pthread_attr_destroy(&attr);
  if (failed != 0) {
    std::fprintf(stderr, "cannot start a thread with the Lua stack\n");
    std::abort();
  }
  ::pthread_join(thread, nullptr);
}

}  // namespace brenvo_agent::test_support
