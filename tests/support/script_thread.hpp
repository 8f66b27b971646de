#pragma once
// Runs a Lua chunk on a thread of its own (with the Lua stack), so that a test can stop it from outside.
// The chunk calls started() once it has begun; the thread is joined at the end.
#include <lua.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "lua/protect.hpp"
#include "support/loop_bound.hpp"
#include "support/lua_thread.hpp"

namespace brenvo_agent::test_support {

class ScriptThread {
 public:
  ScriptThread(lua_State* L, std::string code) {
    lua_pushlightuserdata(L, &started_);
    lua_pushcclosure(L, mark_started, 1);
    lua_setglobal(L, "started");
    thread_.emplace([this, L, code = std::move(code)] {
      auto ran = lua::exec(L, code, "=script");
      std::lock_guard lock(mutex_);
      result_ = ran ? std::string("<no error>") : ran.error().text;
    });
  }
  ~ScriptThread() { thread_->join(); }
  ScriptThread(const ScriptThread&) = delete;
  ScriptThread& operator=(const ScriptThread&) = delete;

  // Waits (bounded) until the chunk has called started().
  bool wait_started() {
    for (LoopBound bound(100000); !started_.load();) {
      if (!bound.next()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // The chunk's error text ("<no error>" when it returned) once it has ended;
  // nothing when it did not end within `bound`.
  std::optional<std::string> wait_end(std::chrono::milliseconds bound) {
    for (LoopBound rounds(bound.count() + 1, bound);;) {
      {
        std::lock_guard lock(mutex_);
        if (result_) return result_;
      }
      if (!rounds.next()) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  static int mark_started(lua_State* L) {
    static_cast<std::atomic<bool>*>(lua_touserdata(L, lua_upvalueindex(1)))->store(true);
    return 0;
  }

  std::atomic<bool> started_ = false;
  std::mutex mutex_;
  std::optional<std::string> result_;
  std::optional<LuaThread> thread_;
};

}  // namespace brenvo_agent::test_support
