#include "lua/c_stack.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "lua/state.hpp"
#include "support/lua_script.hpp"

namespace brenvo_agent::lua {
namespace {

using test_support::eval;

TEST(CStack, ResumesBehaveAsLuaJITMakesThem) {
  auto state = State::open().value();
  const struct {
    const char* code;
    const char* expected;
  } probes[] = {
      {"local co = coroutine.create(function(a) local b = coroutine.yield(a + 1) return b * 2 end) "
       "local _, x = coroutine.resume(co, 1) local _, y = coroutine.resume(co, 5) "
       "return x .. ' ' .. y .. ' ' .. tostring(coroutine.resume(co)) .. ' ' .. select(2, coroutine.resume(co))",
       "2 10 false cannot resume dead coroutine"},
      {"local g = coroutine.wrap(function(a, b) local c = coroutine.yield(a + b) return c end) "
       "return g(1, 2) .. ' ' .. g('end') .. ' ' .. select(2, pcall(g))",
       "3 end cannot resume dead coroutine"},
      {"return select(2, pcall(coroutine.wrap(function() error('inside', 0) end)))", "inside"},
      {"return select(2, coroutine.resume(coroutine.create(function() error('inside', 0) end)))", "inside"},
      // The library's errors still name the function and the script's line.
      {"return select(2, pcall(function() coroutine.wrap(1) end))",
       "test:1: bad argument #1 to 'wrap' (function expected, got number)"},
      {"return select(2, pcall(function() coroutine.resume(1) end))",
       "test:1: bad argument #1 to 'resume' (coroutine expected)"},
  };
  for (const auto& probe : probes) EXPECT_EQ(eval(state.get(), probe.code), probe.expected) << probe.code;
}

// Nested resumes, each filling its coroutine's Lua stack with gsub callbacks, stop
// with an error while a reserve of the thread's stack is left: here a plain thread
// of 8 MiB, where the reserve is a quarter of it.
TEST(CStack, NestedResumesStopBeforeTheThreadsStackRunsOut) {
  auto state = State::open().value();
  std::expected<std::string, std::string> result;
  std::thread([&] {
    result = eval(state.get(),
                  "local function inner(s) return (s:gsub('.', function() "
                  "return coroutine.wrap(inner)('x') end)) end return inner('x')");
  }).join();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("C stack overflow"), std::string::npos) << result.error();
  EXPECT_EQ(eval(state.get(), "return 1 + 1"), "2");
}

}  // namespace
}  // namespace brenvo_agent::lua
