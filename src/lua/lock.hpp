#pragma once
// The per-object lock: a mutex with a poisoned flag. An exception that leaves the
// guarded work poisons it, since the state it guards may be half changed; every
// later use then fails with "poisoned lock: another task failed inside".
#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <type_traits>

#include "lua/error.hpp"

namespace brenvo_agent::lua {

// The text of the exception being handled. Foreign exceptions (Lua errors unwinding
// through C++ frames) must be rethrown by the caller, never described.
std::string current_exception_text();

// A Lua error unwinding as a foreign exception has no C++ exception object, so
// std::current_exception() is empty for it: the runtime checks the exception's
// class. (__cxa_current_exception_type() does not: for a foreign exception it reads
// whatever lies before the unwinder's record, which is not null on every target.)
inline bool handling_foreign_exception() { return std::current_exception() == nullptr; }

// Runs device work that uses no Lua API; a C++ exception becomes a runtime failure.
template <typename F>
auto shielded(F&& work) -> std::invoke_result_t<F> {
  try {
    return work();
  } catch (...) {
    if (handling_foreign_exception()) throw;
    return std::unexpected(Failure::runtime(current_exception_text()));
  }
}

class Lock {
 public:
  Lock() = default;
  // Moving happens only while the object is built, never while the lock is held.
  Lock(Lock&& other) noexcept : poisoned_(other.poisoned_) {}
  Lock& operator=(Lock&&) = delete;

  // Runs work() under the lock; work returns std::expected<T, Failure>.
  template <typename F>
  auto guarded(F&& work) -> std::invoke_result_t<F> {
    std::lock_guard hold(mutex_);
    if (poisoned_) return std::unexpected(Failure::runtime("poisoned lock: another task failed inside"));
    try {
      return work();
    } catch (...) {
      if (handling_foreign_exception()) throw;
      poisoned_ = true;
      return std::unexpected(Failure::runtime(current_exception_text()));
    }
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
};

}  // namespace brenvo_agent::lua
