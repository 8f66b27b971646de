#include "lua/finalizers.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "lua/collect.hpp"
#include "lua/state.hpp"
#include "support/log_capture.hpp"
#include "support/read_file.hpp"
#include "support/temp_dir.hpp"
#include "support/lua_script.hpp"

namespace brenvo_agent::lua {
namespace {

using test_support::error_of;
using test_support::eval;

// Finalizers that fail end only themselves, wherever the collector found them, and
// however many fail in one call of the agent into the state, the call logs one line:
// their count and why the first failed. `ran` lists them in the order they ran.
TEST(Finalizers, TheFinalizersACallFailedEndOnlyThemselvesAndAreLoggedOnce) {
  const auto failing = [](const char* count) {
    return std::string("ran, held = {}, {} for i = 1, ") + count + " do held[i] = newproxy(true) "
           "getmetatable(held[i]).__gc = function() ran[#ran + 1] = i error('boom from finalizer ' .. i) end end ";
  };
  const struct {
    std::string made;       // the first call
    std::string collected;  // the call after it, which gives #ran
    const char* count;
  } cases[] = {
      // Held by one call; the next drops them, and runs them where its allocations collect.
      {failing("200") + "return 'made'",
       "held = nil local t = {} for i = 1, 2e5 do t[i] = {i} end collectgarbage() return #ran", "200"},
      // Made, dropped and collected by one call.
      {failing("1e4") + "held = nil collectgarbage() return 'made'", "return #ran", "10000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.made);
    const test_support::LogCapture log;
    auto state = State::open().value();
    lua_State* L = state.get();
    ASSERT_EQ(eval(L, c.made), "made");
    ASSERT_EQ(eval(L, c.collected), c.count);
    const auto first = eval(L, "return ran[1]");
    ASSERT_TRUE(first);
    EXPECT_EQ(test_support::first_lines(log.messages(log::Level::Error)),
              std::vector<std::string>{std::string("Failed running ") + c.count +
                                       " finalizers: runtime error: test:1: boom from finalizer " + *first});
  }
}

// The ways a script could reach a userdata's metatable and put a raising __gc there.
TEST(Finalizers, NoWayAroundTheWrappedFinalizer) {
  const test_support::LogCapture log;
  auto state = State::open().value();
  lua_State* L = state.get();
  const char* attempts[] = {
      "local p = newproxy(true) local m = getmetatable(p) m.__index = m m.__index.__gc = function() error('x') end",
      "local p = newproxy(true) getmetatable(p).__metatable = 'mine' local q = newproxy(p) "
      "pcall(function() getmetatable(q).__gc = function() error('x') end end)",
      "pcall(function() getmetatable(io.stdout).__gc = function() error('x') end end)",
      "pcall(function() io.stdout.__index.__gc = function() error('x') end end)",
      "pcall(function() getmetatable(getmetatable(newproxy(true))).__index.__gc = function() error('x') end end)",
      "setmetatable({}, {__gc = function() error('x') end})",
      "local p = newproxy(true) getmetatable(p).__metatable = nil getmetatable(p).__gc = function() error('x') end",
      "local p = newproxy(true) local m = getmetatable(p) m.__metatable = 'mine' m.__metatable = nil "
      "getmetatable(p).__gc = function() error('x') end",
      "local p = newproxy(true) rawset(getmetatable(p), '__metatable', nil) getmetatable(p).__gc = function() error('x') end",
  };
  for (const char* attempt : attempts) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(eval(L, attempt));
    EXPECT_EQ(error_of(L, "for i = 1, 3 do local t = {} for j = 1, 1e5 do t[j] = {j} end collectgarbage() end"),
              "<no error>");
    // The file finalizer still closes what a script dropped.
    EXPECT_EQ(eval(L, "for i = 1, 300 do io.open('/dev/null') end return 'ok'"), "ok");
  }
}

// Finalizers run after the collection that found their objects, in the order the
// collector found them; a stopped state runs none, and a collectgarbage in it raises
// the stop.
TEST(Finalizers, RunAfterTheCollectionUnlessStopped) {
  auto state = State::open().value();
  lua_State* L = state.get();
  constexpr const char* kMake =
      "ran = ran or {} for i = 1, 3 do getmetatable(newproxy(true)).__gc = function() ran[#ran + 1] = i end end ";
  EXPECT_EQ(eval(L, std::string(kMake) + "collectgarbage() return table.concat(ran, ' ')"), "3 2 1");
  ASSERT_TRUE(eval(L, std::string(kMake) + "return 'made'"));
  state.stop_request()->request("the test is over");
  EXPECT_TRUE(collect_fully(L).empty());
  run_kept_finalizers(L);
  EXPECT_EQ(error_of(L, "collectgarbage()"), "runtime error: stopped: the test is over");
  lua_getglobal(L, "ran");
  EXPECT_EQ(lua_objlen(L, -1), 3u);
  lua_pop(L, 1);
}

// The collector keeps a script's finalizer with the hooks off, where the allocator
// holds the cap itself: in a state over its cap, a finalizer that cannot be kept is
// dropped, and the state holds no more than before. The failures are logged once,
// with their count. The collector is stopped so that the garbage waits for the
// collection at the cap.
TEST(Finalizers, OneThatCannotBeKeptOverTheCapIsLogged) {
  const test_support::LogCapture log;
  auto state = State::open(std::size_t{1} << 20).value();
  lua_State* L = state.get();
  ASSERT_EQ(eval(L, "collectgarbage('stop') for i = 1, 100 do getmetatable(newproxy(true)).__gc = function() end end "
                    "fill = {} pcall(function() while true do fill[#fill + 1] = ('x'):rep(1000) end end) "
                    "return 'filled'"),
            "filled");
  const std::size_t filled = state.bytes_in_use();
  ASSERT_GT(filled, std::size_t{1} << 20);
  EXPECT_TRUE(collect_fully(L).empty());
  EXPECT_LE(state.bytes_in_use(), filled);
  log_failed_finalizers(L);
  const auto lines = test_support::first_lines(log.messages(log::Level::Error));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("Failed running [0-9]+ finalizers: memory error: not enough memory")))
      << lines[0];
}

// One call of the agent into a state logs one line for all the finalizers its
// collections could not keep, however many.
TEST(Finalizers, TheKeepsACallFailedAreLoggedOnceWithTheirCount) {
  const test_support::LogCapture log;
  auto state = State::open(std::size_t{1} << 20).value();
  ASSERT_EQ(eval(state.get(),
                 "collectgarbage('stop') for i = 1, 100 do getmetatable(newproxy(true)).__gc = function() end end "
                 "fill = {} pcall(function() while true do fill[#fill + 1] = ('x'):rep(1000) end end) return 'full'"),
            "full");
  const auto lines = test_support::first_lines(log.messages(log::Level::Error));
  ASSERT_EQ(lines.size(), 1u);
  std::smatch count;
  ASSERT_TRUE(std::regex_match(lines[0], count,
                               std::regex("Failed running ([0-9]+) finalizers: memory error: not enough memory")))
      << lines[0];
  EXPECT_GT(std::stoi(count[1]), 1);
}

// A loop that drops proxies with finalizers never calls collectgarbage: what the
// collector kept runs at the next newproxy, so it never piles up to the cap.
TEST(Finalizers, KeptOnesRunWhileTheScriptMakesProxies) {
  auto state = State::open(std::size_t{4} << 20).value();
  EXPECT_EQ(eval(state.get(), "local n = 0 for i = 1, 2e5 do local p = newproxy(true) "
                              "getmetatable(p).__gc = function() n = n + 1 end end collectgarbage() return n"),
            "200000");
}

// Once the kept finalizers have run, what held them is given back: a state that ran
// a hundred thousand at once holds what one whose proxies had no finalizer holds
// (LuaJIT's newproxy keeps a table of its own that stays as large in both).
TEST(Finalizers, TheKeptListGivesItsMemoryBackOnceDrained) {
  const auto held_after = [](const char* finalizer) {
    auto state = State::open().value();
    lua_State* L = state.get();
    const std::string code = std::string("ran = 0 local t = {} for i = 1, 1e5 do local p = newproxy(true) ") +
                             finalizer + " t[i] = p end t = nil collectgarbage() return ran";
    const auto ran = eval(L, code);
    (void)collect_fully(L);
    return std::make_pair(ran ? *ran : ran.error(), state.bytes_in_use());
  };
  const auto [none_ran, without] = held_after("");
  const auto [all_ran, with] = held_after("getmetatable(p).__gc = function() ran = ran + 1 end");
  EXPECT_EQ(none_ran, "0");
  EXPECT_EQ(all_ran, "100000");
  EXPECT_LT(with, without + (std::size_t{64} << 10));
}

// Proxies sharing one metatable cost a few dozen bytes each. As many as fit the cap
// alive, dropped together, all have their finalizers run, as plain LuaJIT runs them:
// keeping them for the agent costs far less than the objects.
TEST(Finalizers, SharedMetatableProxiesAllFinalizedAfterDrop) {
  const test_support::LogCapture log;
  auto state = State::open().value();
  lua_State* L = state.get();
  const std::string count = BRENVO_TESTS_EMULATED ? "2e5" : "9e5";
  ASSERT_EQ(eval(L, "n = 0 base = newproxy(true) getmetatable(base).__gc = function() n = n + 1 end "
                    "t = {} for i = 1, " + count + " do t[i] = newproxy(base) end return 'made'"),
            "made");
  EXPECT_EQ(eval(L, "t = nil collectgarbage() return n"), BRENVO_TESTS_EMULATED ? "200000" : "900000");
  log_failed_finalizers(L);
  EXPECT_TRUE(log.messages(log::Level::Error).empty());
}

// Of a failing finalizer's error the agent keeps no more than its log line, and that
// only until it is written: a script whose finalizer raises a text of 16 MiB leaves
// nothing of it held outside its state's memory cap once the line is out.
TEST(Finalizers, AFailuresTextIsNotHeldPastItsLine) {
  const test_support::LogCapture log;
  auto state = State::open().value();
  lua_State* L = state.get();
  // The process's heap in use that the state's cap does not count.
  const auto outside_the_state = [&] {
    const auto heap = mallinfo2();
    return static_cast<long long>(heap.uordblks + heap.hblkhd) - static_cast<long long>(state.bytes_in_use());
  };
  const long long before = outside_the_state();
  ASSERT_EQ(eval(L, "do local s = ('y'):rep(16 * 2^20) local p = newproxy(true) "
                    "getmetatable(p).__gc = function() error(s) end end collectgarbage() return 'collected'"),
            "collected");
  ASSERT_EQ(log.messages(log::Level::Error).size(), 1u);
  EXPECT_LT(outside_the_state() - before, 1 << 20);
}

// A collection at the cap that cannot keep its finalizers drops the rest of them at
// once (each try would grow the list anew inside the collector, where no stop
// reaches) and logs them in one line with their count; the finalizers kept before
// the first failure run.
TEST(Finalizers, ACollectionThatCannotKeepDropsTheRestInOneLine) {
  const test_support::LogCapture log;
  auto state = State::open(std::size_t{8} << 20).value();
  lua_State* L = state.get();
  ASSERT_EQ(eval(L, "n = 0 collectgarbage('stop') base = newproxy(true) "
                    "getmetatable(base).__gc = function() n = n + 1 end "
                    "for i = 1, 1e5 do newproxy(base) end "
                    "fill = {} pcall(function() while true do fill[#fill + 1] = ('x'):rep(1000) end end) "
                    "return 'full'"),
            "full");
  EXPECT_TRUE(collect_fully(L).empty());
  run_kept_finalizers(L);
  log_failed_finalizers(L);
  lua_getglobal(L, "n");
  const int ran = static_cast<int>(lua_tointeger(L, -1));
  lua_pop(L, 1);
  const auto lines = test_support::first_lines(log.messages(log::Level::Error));
  ASSERT_EQ(lines.size(), 1u);
  std::smatch failed;
  ASSERT_TRUE(std::regex_match(lines[0], failed,
                               std::regex("Failed running ([0-9]+) finalizers: memory error: not enough memory")))
      << lines[0];
  EXPECT_EQ(ran + std::stoi(failed[1]), 100000);
}

// A loop that opens and closes files behind a script finalizer kept by the collector
// never calls newproxy or collectgarbage: io.open runs what was kept, so the files
// the loop drops are closed and freed as they go, as with nothing kept.
TEST(Finalizers, FileLoopBehindAKeptFinalizer) {
  auto state = State::open().value();
  const auto peak = eval(state.get(),
                         "n = 0 "
                         "do local p = newproxy(true) getmetatable(p).__gc = function() n = n + 1 end end "
                         "for i = 1, 1e5 do local t = {} end "
                         "local peak = 0 "
                         "for i = 1, " + std::string(BRENVO_TESTS_EMULATED ? "3e4" : "2e5") +
                             " do local f = io.open('/dev/null') f:close() "
                             "  local c = gcinfo() if c > peak then peak = c end end "
                             "return peak");
  ASSERT_TRUE(peak) << peak.error();
  EXPECT_LT(std::stoi(*peak), 1024);
  EXPECT_EQ(eval(state.get(), "return n"), "1");
}

// collectgarbage, which the agent wraps, behaves as the library's own.
TEST(Finalizers, CollectgarbageKeepsItsWays) {
  auto state = State::open().value();
  lua_State* L = state.get();
  const struct {
    const char* code;
    const char* expected;
  } probes[] = {
      {"return type(collectgarbage('count'))", "number"},
      {"return select('#', collectgarbage())", "1"},
      {"return collectgarbage('isrunning')", "true"},
      {"collectgarbage('bogus')", "runtime error: test:1: bad argument #1 to 'collectgarbage' (invalid option 'bogus')"},
      {"collectgarbage({})", "runtime error: test:1: bad argument #1 to 'collectgarbage' (string expected, got table)"},
      {"collectgarbage('step', {})",
       "runtime error: test:1: bad argument #2 to 'collectgarbage' (number expected, got table)"},
  };
  for (const auto& probe : probes) {
    const auto result = eval(L, probe.code);
    EXPECT_EQ(result ? *result : test_support::first_line(result.error()), probe.expected) << probe.code;
  }
}

// What a script writes to the stand-in's __metatable is what getmetatable gives back,
// as with a metatable of its own; nil gives the stand-in again, never the real one.
TEST(Finalizers, TheStandInsMetatableFieldActsAsTheScriptSetIt) {
  auto state = State::open().value();
  lua_State* L = state.get();
  EXPECT_EQ(eval(L, "local p = newproxy(true) local m = getmetatable(p) m.__metatable = 'mine' "
                    "local seen = getmetatable(p) m.__metatable = nil "
                    "return seen .. ' ' .. tostring(getmetatable(p) == m) .. ' ' .. tostring(getmetatable(m))"),
            "mine true false");
}

// How many of this process's descriptors are open on `path`.
int open_descriptors_to(const std::string& path) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == path) ++count;
  }
  return count;
}

// A finalizer that writes to a file dropped with it finds the file open, as in plain
// LuaJIT, which finalizes the newer object first; the file is closed after it, also
// when the state closes before its kept finalizers ran.
TEST(Finalizers, AFinalizerFindsTheFileItWritesToOpen) {
  const test_support::TempDir dir;
  const std::string path = (dir.path() / "last").string();
  const test_support::LogCapture log;
  const std::string drop = "do local f = assert(io.open('" + path + "', 'w')) local p = newproxy(true) "
                           "getmetatable(p).__gc = function() assert(f:write('last')) end end ";
  {
    auto state = State::open().value();
    ASSERT_TRUE(eval(state.get(), drop + "collectgarbage() return 'ok'"));
    EXPECT_TRUE(log.messages(log::Level::Error).empty());
  }
  EXPECT_EQ(test_support::read_file(path), "last");
  {
    auto state = State::open().value();
    ASSERT_TRUE(eval(state.get(), "collectgarbage('stop') " + drop + "return 'ok'"));
    state.stop_request()->request("the test is over");
    (void)collect_fully(state.get());
  }
  EXPECT_EQ(open_descriptors_to(path), 0);
}

TEST(Finalizers, FilesKeepTheirMethodsAndHideTheirMetatable) {
  auto state = State::open().value();
  lua_State* L = state.get();
  EXPECT_EQ(eval(L, "local f = io.open('/dev/null') local ok = f:read('*a') == '' f:close() "
                    "return tostring(ok) .. ' ' .. tostring(getmetatable(f)) .. ' ' .. io.type(f)"),
            "true false closed file");
}

// A collection at the cap fails to keep its finalizers; once that memory is given
// back, a later collection in the same script run (no newproxy, collectgarbage or io
// opening between) keeps those of proxies dropped only then, and they all run.
TEST(Finalizers, AKeepThatFailedAtTheCapLosesNoLaterCollectionsFinalizers) {
  auto state = State::open(std::size_t{8} << 20).value();
  const auto result = eval(state.get(),
      "n, m = 0, 0 "
      "local base = newproxy(true) getmetatable(base).__gc = function() n = n + 1 end "
      "local late = newproxy(true) getmetatable(late).__gc = function() m = m + 1 end "
      "alive = {} for i = 1, 1000 do alive[i] = newproxy(late) end "
      "local churn = function() for i = 1, 1e4 do local t = {i} end end "
      "local grow = function() local s = {} while true do s[#s + 1] = {} end end "
      "collectgarbage('stop') "
      "for i = 1, 1e5 do newproxy(base) end "
      "fill = {} pcall(function() while true do fill[#fill + 1] = ('x'):rep(1000) end end) "
      "pcall(grow) "
      "fill = nil alive = nil "
      "for k = 1, 100 do pcall(churn) end "
      "collectgarbage() "
      "return m");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "1000");
}

// The wrapper a script reads back from a stand-in is no way to the agent's own close
// of another object: given a file the script holds, it runs the script's function
// on it, as plain LuaJIT would, and the file stays open.
TEST(Finalizers, AWrapperCalledByHandOnAFileLeavesItOpen) {
  auto state = State::open().value();
  const auto result = eval(state.get(),
      "local p = newproxy(true) getmetatable(p).__gc = function(o) seen = io.type(o) end "
      "local w = getmetatable(p).__gc "
      "f = io.open('/dev/null') w(f) collectgarbage() "
      "return io.type(f) .. ' ' .. tostring(seen)");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "file file");
}

// A script that sets as __gc the wrapper it reads back (of its own proxy or another's)
// gets its function run once, never a keep that keeps itself for ever.
TEST(Finalizers, AWrapperSetAgainAsFinalizerRunsItsFunctionOnce) {
  for (const char* again : {"mt.__gc = mt.__gc", "mt.__gc = getmetatable(q).__gc"}) {
    auto state = State::open().value();
    std::atomic<bool> done = false;
    std::thread stopper([&] {
      for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!done) state.stop_request()->request("10 s passed");
    });
    const auto result = eval(state.get(),
        std::string("n = 0 q = newproxy(true) getmetatable(q).__gc = function() n = n + 1 end "
                    "do local p = newproxy(true) local mt = getmetatable(p) "
                    "  mt.__gc = function() n = n + 1 end ") + again + " end "
        "collectgarbage() return n");
    done = true;
    stopper.join();
    ASSERT_TRUE(result) << again << ": " << result.error();
    EXPECT_EQ(*result, "1") << again;
  }
}

// What a script reads back as __gc is its own function, as plain LuaJIT gives it,
// never the agent's wrapper: called by hand, it runs there and then, and a recursion
// through it ends in Lua's "stack overflow" like any other, not in the C stack.
TEST(Finalizers, TheScriptReadsBackItsOwnFinalizer) {
  const struct {
    const char* script;
    const char* expected;
  } cases[] = {
      {"local f = function() end local p = newproxy(true) getmetatable(p).__gc = f "
       "return tostring(getmetatable(p).__gc == f)",
       "true"},
      {"local p = newproxy(true) local w getmetatable(p).__gc = function(o) local r = w(o) return r end "
       "w = getmetatable(p).__gc local ok, e = pcall(w, {}) return tostring(ok) .. ' ' .. tostring(e):match('stack overflow')",
       "false stack overflow"},
      {"n = 0 do local p = newproxy(true) "
       "getmetatable(p).__gc = function(o) n = n + 1 local r = getmetatable(o).__gc(o) return r end end "
       "collectgarbage() return tostring(n > 0)",
       "true"},
  };
  for (const auto& c : cases) {
    auto state = State::open().value();
    std::atomic<bool> done = false;
    std::thread stopper([&] {
      for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!done) state.stop_request()->request("30 s passed");
    });
    const auto result = eval(state.get(), c.script);
    done = true;
    stopper.join();
    ASSERT_TRUE(result) << c.script << ": " << result.error();
    EXPECT_EQ(*result, c.expected) << c.script;
  }
}

}  // namespace
}  // namespace brenvo_agent::lua
