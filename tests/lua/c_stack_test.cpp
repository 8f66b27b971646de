#include "lua/c_stack.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "lua/state.hpp"
#include "support/lua_script.hpp"
#include "support/lua_thread.hpp"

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

// Finalizers run with the hooks off, so there only the resume check stands between
// nested resumes and the end of the thread's stack. Twenty coroutines, their Lua
// stacks grown and their closures made beforehand so that nothing allocates on the
// way down, each 3,000 gsub callbacks deep before it resumes the next, from a
// finalizer: far more than the thread's stack. Whatever the script assigned to the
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
