#include "lua/c_stack.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <functional>
#include <optional>
#include <thread>

#include "lua/protect.hpp"
#include "lua/state.hpp"
#include "support/lua_script.hpp"
#include "support/lua_thread.hpp"

namespace brenvo_agent::lua {
namespace {

using test_support::error_of;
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
// with an error while the reserve of the thread's stack is left.
TEST(CStack, NestedResumesStopBeforeTheThreadsStackRunsOut) {
  std::expected<std::string, std::string> result;
  test_support::run_on_lua_thread([&] {
    auto state = State::open().value();
    result = eval(state.get(),
                  "local function inner(s) return (s:gsub('.', function() "
                  "return coroutine.wrap(inner)('x') end)) end return inner('x')");
    EXPECT_EQ(eval(state.get(), "return 1 + 1"), "2");
  });
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("C stack overflow"), std::string::npos) << result.error();
}

// Runs `body` on a thread started with a stack of `size` bytes (0: the default).
void run_on_thread_of(std::size_t size, const std::function<void()>& body) {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  if (size != 0) ::pthread_attr_setstacksize(&attr, size);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(::pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attr);
}

// The guards hold only on a thread with the Lua stack: on a smaller one no state
// opens, nothing loads and nothing runs, whatever the script, and a state opened on a
// Lua thread works there again afterwards.
TEST(CStack, NothingRunsOnAThreadWithASmallerStack) {
  const std::string refused = std::string("runtime error: ") + kSmallStackText;
  std::optional<State> state;
  test_support::run_on_lua_thread([&] { state.emplace(State::open().value()); });
  for (const std::size_t size : {std::size_t{0}, std::size_t{64} << 20, kScriptThreadStack - (std::size_t{1} << 20)}) {
    run_on_thread_of(size, [&] {
      auto opened = State::open();
      ASSERT_FALSE(opened) << size;
      EXPECT_EQ(opened.error().text, refused) << size;
      EXPECT_EQ(error_of(state->get(), "return 1"), refused) << size;
      lua_getglobal(state->get(), "tostring");
      lua_pushinteger(state->get(), 1);
      auto called = call(state->get(), 1, 1);
      ASSERT_FALSE(called) << size;
      EXPECT_EQ(test_support::first_line(called.error().text), refused) << size;
    });
  }
  test_support::run_on_lua_thread([&] {
    EXPECT_EQ(eval(state->get(), "return 1 + 1"), "2");
    state.reset();
  });
}

// Nested resumes from a finalizer, which runs after the collection the script asked
// for. Twenty coroutines, their Lua stacks grown and their closures made beforehand
// so that nothing allocates on the way down, each 3,000 gsub callbacks deep before
// it resumes the next, from a finalizer: far more than the thread's stack. Whatever the script assigned to the
// globals first, the resumes stop with an error and the thread lives on.
constexpr const char* kFinalizerResumes = R"(
local create, resume, yield, wrap = coroutine.create, coroutine.resume, coroutine.yield, coroutine.wrap
local gsub, pcall, collect, newproxy, getmetatable = string.gsub, pcall, collectgarbage, newproxy, getmetatable
local chain, outcome = {}, 'ended'
local function go(k)
  if WRAPPED then return pcall(chain[k]) end
  return resume(chain[k])
end
local function body(k)
  local level = 0
  local function deeper(s)
    level = level + 1
    if level < 3000 then return (gsub(s, '.', deeper)) end
    if chain[k + 1] then
      local ok, e = go(k + 1)
      if not ok and outcome == 'ended' then outcome = e end
    end
    return s
  end
  local function grow(n) if n == 0 then yield() return 0 end return 1 + grow(n - 1) end
  grow(9000)
  return deeper('x')
end
for k = 1, 20 do
  if WRAPPED then chain[k] = wrap(body) chain[k](k) else chain[k] = create(body) resume(chain[k], k) end
end
ASSIGN
getmetatable(newproxy(true)).__gc = function() go(1) end
collect()
return outcome)";

TEST(CStack, NestedResumesFromAFinalizerStopWhateverTheGlobalsHold) {
  const char* assignments[] = {"", "error = function() end", "error = 'x'", "type = 'x' select = 'x'"};
  for (const std::string wrapped : {"false", "true"}) {
    for (const std::string assignment : assignments) {
      std::string script = kFinalizerResumes;
      script.replace(script.find("ASSIGN"), 6, assignment);
      script = "local WRAPPED = " + wrapped + "\n" + script;
      EXPECT_EXIT(
          {
            std::string outcome;
            test_support::run_on_lua_thread([&] {
              auto state = State::open().value();
              auto result = eval(state.get(), script);
              outcome = result ? *result : result.error();
            });
            std::fprintf(stderr, "%s\n", outcome.c_str());
            std::_Exit(0);
          },
          testing::ExitedWithCode(0), "C stack overflow|not enough memory")
          << assignment << "; wrapped " << wrapped;
    }
  }
}

}  // namespace
}  // namespace brenvo_agent::lua
