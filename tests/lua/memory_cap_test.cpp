// The memory cap of a state counts what the state holds live, and reaching it leaves
// nothing behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "lua/collect.hpp"
#include "lua/state.hpp"
#include "support/log_capture.hpp"
#include "support/lua_script.hpp"
#include "support/open_descriptors.hpp"
#include "support/temp_dir.hpp"

namespace brenvo_agent::lua {
namespace {

using test_support::eval;

// Strings of one MiB held live, then 50 MB of short-lived strings made beside them.
// The collector starts its next cycle only at twice the live data, so the garbage
// reaches the cap long before a cycle would free it.
TEST(MemoryCap, LiveDataUpToTheCapLeavesRoomForGarbage) {
  for (const int live_mib : {30, 40, 50, 56}) {
    auto state = State::open().value();
    const std::string script = "local live = {} for i = 1, " + std::to_string(live_mib) +
                               " do live[i] = string.rep('l', 1048576 - 64) .. i end "
                               "for i = 1, 50000 do local garbage = string.rep('g', 1000) .. i end "
                               "return #live";
    EXPECT_EQ(eval(state.get(), script), std::to_string(live_mib)) << live_mib << " MiB live";
  }
}

TEST(MemoryCap, AScriptRecoversFromItsOwnMemoryError) {
  auto state = State::open().value();
  EXPECT_EQ(eval(state.get(), "pcall(function() local t = {} for i = 1, 1e8 do t[i] = {i} end end) "
                              "collectgarbage() return 'ok'"),
            "ok");
}

// What a state holds live past its cap still fails its next call, the collection
// notwithstanding; the agent's collection after the failure makes room again.
TEST(MemoryCap, LiveDataPastTheCapIsStillRefused) {
  auto state = State::open().value();
  const auto result = eval(state.get(), "local live = {} for i = 1, 1e8 do live[i] = {i} end");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "memory error: not enough memory");
  EXPECT_TRUE(collect_fully(state.get()).empty());
  EXPECT_EQ(eval(state.get(), "return 'still usable'"), "still usable");
}

// The collection a call over the cap runs, runs finalizers from inside the entry
// check: whatever they do (collect again, allocate, fail, keep their object, make
// more finalizers), the script goes on once the state is under its cap again.
TEST(MemoryCap, FinalizersRunByTheCollectionAtTheCapCannotDerailIt) {
  const char* bodies[] = {
      "collectgarbage()",
      "local t = {} for i = 1, 1e4 do t[i] = {i} end",
      "error('finalizer failed')",
      "kept[#kept + 1] = p",
      "getmetatable(newproxy(true)).__gc = function() collectgarbage() end",
      "local big = string.rep('b', 2^22) .. tostring(p)",
  };
  for (const char* body : bodies) {
    const test_support::LogCapture log;
    auto state = State::open().value();
    const std::string script = std::string("kept = {} local function proxy() local p = newproxy(true) "
                                           "getmetatable(p).__gc = function(p) ") + body + " end end "
                               "local live = {} for i = 1, 40 do live[i] = string.rep('l', 2^20 - 64) .. i proxy() end "
                               "for i = 1, 5e4 do local garbage = string.rep('g', 1000) .. i if i % 500 == 0 then proxy() end end "
                               "return #live";
    EXPECT_EQ(eval(state.get(), script), "40") << body;
  }
}

// LuaJIT runs a finalizer, and the error handler of an error its hook raised, with
// the hooks off, where no entry check stands. Neither runs a script there: the
// finalizer is run later with the hooks on, where it meets the cap as any script
// does (no allocation past a quarter more, then a memory error, logged), and the
// handler of a C stack overflow is not called at all: xpcall gives back the error.
TEST(MemoryCap, NoScriptMeetsTheCapWithTheHooksOff) {
  constexpr const char* kHog = "ran = true held = {} for i = 1, 1e8 do held[i] = {i} end";
  const struct {
    std::string script;
    const char* ran;
    const char* result;
    const char* logged;
  } cases[] = {
      {std::string("local p = newproxy(true) getmetatable(p).__gc = function() ") + kHog +
           " end p = nil collectgarbage() return 'collected'",
       "true", "collected", "Failed running finalizer: memory error: not enough memory"},
      // One Lua stack runs out before the C stack is short on a thread with the Lua
      // stack, so the xpcall runs in a coroutine (a fresh Lua stack) started deep down.
      {std::string(test_support::kNearTheCStackEnd) +
           "return near_end(coroutine.wrap(function() return select(2, xpcall(deep, function(e) " + kHog +
           " return e end)) end))",
       "nil", "C stack overflow", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const test_support::LogCapture log;
    auto state = State::open().value();
    EXPECT_EQ(eval(state.get(), c.script), c.result);
    EXPECT_LE(state.bytes_in_use(), State::kDefaultMemoryCap + State::kDefaultMemoryCap / 4);
    // Dropped through the API: a chunk would not fit into a state this full.
    lua_pushnil(state.get());
    lua_setglobal(state.get(), "held");
    EXPECT_TRUE(collect_fully(state.get()).empty());
    EXPECT_EQ(eval(state.get(), "return tostring(ran)"), c.ran);
    const auto errors = test_support::first_lines(log.messages(log::Level::Error));
    EXPECT_EQ(errors, c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{});
  }
}

// A finalizer that fills its state and calls LuaJIT's built-in functions there, where
// they meet failed allocations, ends with its error and nothing worse, and leaves
// nothing live past the cap. Forked (no exec) so that a crash fails only this test.
TEST(MemoryCap, FillingUpToTheCapInAFinalizerEndsOnlyTheFinalizer) {
  for (const char* builtin : test_support::kBuiltinCalls) {
    const std::string script = "local p = newproxy(true) getmetatable(p).__gc = function() " +
                               test_support::fill_then_call(builtin) +
                               " end p = nil collectgarbage() return 'ended'";
    EXPECT_EXIT(
        {
          for (int pad = 0; pad < 16; ++pad) {
            auto state = State::open().value();
            const auto ended = eval(state.get(), "pad = string.rep('p', " + std::to_string(pad) + ") " + script);
            (void)collect_fully(state.get());
            if (!ended || *ended != "ended" || state.bytes_in_use() > State::kDefaultMemoryCap) {
              std::fprintf(stderr, "%s\n", ended ? ended->c_str() : ended.error().c_str());
              std::_Exit(1);
            }
          }
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), "")
        << builtin;
  }
}

// xpcall, whose handler the agent wraps, behaves as the library's own.
TEST(MemoryCap, XpcallKeepsItsWays) {
  auto state = State::open().value();
  const struct {
    std::string code;
    const char* expected;
  } probes[] = {
      {"return select(2, xpcall(function() error('x') end, function(e) return 'handled ' .. e end))",
       "handled test:1: x"},
      {"return select('#', xpcall(function(...) return ... end, print, 1, 2, 3))", "4"},
      {"return select(2, xpcall(function() error('x') end, function(e) error('again') end))", "test:1: again"},
      {"local co = coroutine.wrap(function() return xpcall(function() return coroutine.yield(1) + 1 end, print) end) "
       "co() return select(2, co(41))",
       "42"},
      // A C stack overflow the hook raised in a coroutine comes back from its resume,
      // where the hooks are on again: the handler is called.
      {std::string(test_support::kNearTheCStackEnd) +
           "return near_end(function() return select(2, xpcall(function() return coroutine.wrap(deep)() end, "
           "function(e) return 'handled ' .. e end)) end)",
       "handled C stack overflow"},
  };
  for (const auto& probe : probes) EXPECT_EQ(eval(state.get(), probe.code), probe.expected) << probe.code;
  EXPECT_EQ(test_support::error_of(state.get(), "xpcall(function() end)"),
            "runtime error: test:1: bad argument #2 to 'xpcall' (function expected, got nil)");
}

// An opening that takes the state over its cap closes its file again. The state is
// filled to within a little of its cap (counted by the collector, stopped so that
// the count holds), a different little each round, and files are opened until one
// fails; the script counts them in a global made beforehand.
TEST(MemoryCap, AFileOpenedAcrossTheCapIsClosedAgain) {
  constexpr std::size_t kCap = std::size_t{1} << 20;
  test_support::TempDir dir;
  std::ofstream(dir / "f") << "line\n";
  const std::size_t before = test_support::open_descriptors();
  for (int left = 0; left <= 4096; left += 32) {
    State state = std::move(State::open(kCap).value());
    lua_State* L = state.get();
    const auto filled = eval(L, "collectgarbage('stop') held = 0 name, left = '" + dir / "f" + "', " +
                                    std::to_string(left) + " cap = " + std::to_string(kCap) + R"(
      local fill, files, k = {}, {}, 0
      for i = 1, 16384 do fill[i] = false end
      for i = 1, 300 do files[i] = false end
      while collectgarbage('count') * 1024 < cap - left - 256 do k = k + 1 fill[k] = string.rep('x', 40) .. k end
      while true do local f = io.open(name) if not f then break end held = held + 1 files[held] = f end)");
    lua_getglobal(L, "held");
    const auto held = static_cast<std::size_t>(lua_tonumber(L, -1));
    lua_pop(L, 1);
    EXPECT_EQ(test_support::open_descriptors(), before + held) << left << ": " << (filled ? "" : filled.error());
  }
}

}  // namespace
}  // namespace brenvo_agent::lua
