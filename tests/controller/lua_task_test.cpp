#include "controller/lua_task.hpp"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>


namespace brenvo_agent::controller {
namespace {

struct Thrown {
  const char* name;
  std::function<void()> work;
  std::string error;
};

// What the work throws comes back to the caller as the error, and the process goes
// on: no exception on a Lua thread reaches std::terminate.
TEST(RunOnLuaThread, WhatTheWorkThrowsIsTheCallersError) {
  const std::vector<Thrown> cases = {
      {"out of memory", [] { throw std::bad_alloc(); }, "Task ended by an unexpected error: std::bad_alloc"},
      {"a standard exception", [] { throw std::runtime_error("boom"); }, "Task ended by an unexpected error: boom"},
      {"anything else", [] { throw 7; }, "Task ended by an unexpected error"},
  };
  for (const auto& thrown : cases) {
    SCOPED_TRACE(thrown.name);
    auto ran = run_on_lua_thread(runtime::system_threads(), thrown.work);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().text, thrown.error);
  }
}

}  // namespace
}  // namespace brenvo_agent::controller
