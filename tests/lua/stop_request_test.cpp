#include "lua/stop_request.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include "lua/collect.hpp"
#include "lua/state.hpp"
#include "support/lua_script.hpp"
#include "support/script_thread.hpp"

namespace brenvo_agent::lua {
namespace {

using test_support::first_line;
using test_support::ScriptThread;

// Far above what a stop takes; only a stop that does not come runs into it.
constexpr std::chrono::seconds kStopBound{2};

// Scripts that never return by themselves, each stopped from another thread while
// it runs: every one ends with the stop's error, whatever it does to carry on.
struct Endless {
  const char* name;
  const char* code;
};

class StopTest : public testing::TestWithParam<Endless> {};

TEST_P(StopTest, AStopEndsTheScriptWithItsReason) {
  auto state = State::open().value();
  ScriptThread script(state.get(), GetParam().code);
  ASSERT_TRUE(script.wait_started());
  state.stop_request()->request("the test is over");
  const auto ended = script.wait_end(kStopBound);
  ASSERT_TRUE(ended) << "not stopped";
  // A coroutine made by coroutine.wrap puts where it failed before the text.
  EXPECT_TRUE(first_line(*ended).starts_with("runtime error: ")) << *ended;
  EXPECT_TRUE(first_line(*ended).ends_with("stopped: the test is over")) << *ended;
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, StopTest,
    testing::Values(
        Endless{"EmptyLoop", "started() while true do end"},
        Endless{"AllocatingLoop", "started() local t while true do t = {1, 2, {3}} end"},
        Endless{"CallingLoop", "started() local s while true do s = string.rep('x', 100) end"},
        Endless{"TailRecursion", "started() local function f(n) return f(n + 1) end return f(0)"},
        Endless{"RecursionThroughPcall", "started() local function f() while true do pcall(f) end end f()"},
        Endless{"PcallThatCatchesTheStop", "started() while true do pcall(function() while true do end end) end"},
        Endless{"XpcallWhoseHandlerSwallowsIt",
                "started() while true do xpcall(function() while true do end end, function(e) return e end) end"},
        Endless{"XpcallWhoseHandlerNeverReturns",
                "started() while true do xpcall(function() while true do end end, function(e) while true do end end) "
                "end"},
        Endless{"CoroutineThatSwallowsIt",
                "started() while true do coroutine.resume(coroutine.create(function() while true do end end)) end"},
        Endless{"WrappedCoroutine", "started() coroutine.wrap(function() while true do end end)()"},
        // load and loadstring catch what their reader raises, in a protected call from C.
        Endless{"LoadWhoseReaderIsStopped", "started() while true do load(function() while true do end end) end"},
        Endless{"LoadWhoseReaderMeetsTheCap",
                "load(function() local t = {} for i = 1, 1e9 do t[i] = ('x'):rep(1000 + i) end end) "
                "started() while true do end"},
        Endless{"LoadstringWhoseReaderIsStopped",
                "started() while true do loadstring(function() while true do end end) end"},
        Endless{"LoadstringWhoseReaderMeetsTheCap",
                "loadstring(function() local t = {} for i = 1, 1e9 do t[i] = ('x'):rep(1000 + i) end end) "
                "started() while true do end"}),
    [](const testing::TestParamInfo<Endless>& info) { return info.param.name; });

// The first reason stays; the message says it.
TEST(StopRequestTest, TheFirstReasonStays) {
  StopRequest stop;
  EXPECT_FALSE(stop.requested());
  stop.request("first");
  stop.request("second");
  EXPECT_TRUE(stop.requested());
  EXPECT_EQ(stop.message(), "stopped: first");
}

bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1;
}

// The descriptor waits use is readable once the stop is asked for, whether it was
// made before or after.
TEST(StopRequestTest, TheWakeDescriptorIsReadableOnceRequested) {
  StopRequest before;
  const int early = before.wake_fd();
  ASSERT_GE(early, 0);
  EXPECT_FALSE(readable(early));
  before.request("now");
  EXPECT_TRUE(readable(early));
  EXPECT_EQ(before.wake_fd(), early);

  StopRequest after;
  after.request("now");
  ASSERT_GE(after.wake_fd(), 0);
  EXPECT_TRUE(readable(after.wake_fd()));
}

// After a stop the agent's own calls into the state still work (its collection,
// reading results); what a script does next is stopped.
TEST(StopRequestTest, TheAgentsOwnCallsStillRunAfterAStop) {
  auto state = State::open().value();
  lua_State* L = state.get();
  state.stop_request()->request("done");
  EXPECT_TRUE(collect_fully(L).empty());
  EXPECT_EQ(test_support::error_of(L, "local s = tostring(1) return s"), "runtime error: stopped: done");
  EXPECT_EQ(test_support::error_of(L, "local n = 0 for i = 1, 1e7 do n = n + i end return n"),
            "runtime error: stopped: done");
}

}  // namespace
}  // namespace brenvo_agent::lua
