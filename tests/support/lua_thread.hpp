#pragma once
// Threads for test bodies that run Lua: started with the stack the agent gives its
// Lua tasks, since Lua runs only on such threads.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "lua/c_stack.hpp"

namespace brenvo_agent::test_support {

// As std::thread, joined when it goes unless joined or detached before.
class LuaThread {
 public:
  explicit LuaThread(std::function<void()> body) : body_(std::make_unique<std::function<void()>>(std::move(body))) {
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, lua::kScriptThreadStack);
    const auto run = [](void* arg) -> void* {
      std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
      (*body)();
      return nullptr;
    };
    const int failed = ::pthread_create(&thread_, &attr, run, body_.get());
    ::pthread_attr_destroy(&attr);
    if (failed != 0) {
      std::fprintf(stderr, "cannot start a thread with the Lua stack\n");
      std::abort();
    }
    body_.release();  // the thread owns it now
  }
  LuaThread(const LuaThread&) = delete;
  LuaThread& operator=(const LuaThread&) = delete;
  ~LuaThread() { join(); }

  void join() {
    if (joinable_) ::pthread_join(thread_, nullptr);
    joinable_ = false;
  }
  void detach() {
    if (joinable_) ::pthread_detach(thread_);
    joinable_ = false;
  }

 private:
  std::unique_ptr<std::function<void()>> body_;
  pthread_t thread_{};
  bool joinable_ = true;
};

// Runs `body` on a new thread with the Lua stack and waits for it.
inline void run_on_lua_thread(std::function<void()> body) { LuaThread(std::move(body)).join(); }

}  // namespace brenvo_agent::test_support
