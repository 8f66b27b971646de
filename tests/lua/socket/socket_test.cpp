/*
 * Tests the socket module as scripts see it: how socket and socket.dns are registered, gettime,
 * and sleep with its argument conversion and its response to a stop of the state. It also tests
 * the pure to_sleep_duration conversion that sleep relies on, and dns.gethostname. One test
 * changes the host name in a forked child, inside a UTS namespace of its own, so the test host is
 * never touched.
 */
#include "lua/socket/socket.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <ctime>

#include "lua/socket/sleep_duration.hpp"
#include "lua/state.hpp"
#include "support/lua_script.hpp"
#include "support/script_thread.hpp"

namespace brenvo_agent::lua::socket {
namespace {

using test_support::error_of;
using test_support::eval;

class SocketModule : public testing::Test {
 protected:
  // Preload registers the modules for require, and each test loads them afresh.
  void SetUp() override { ASSERT_TRUE(preload(L)); }
  State state = std::move(State::open().value());
  lua_State* L = state.get();
};

TEST_F(SocketModule, RegistersSocketAndDns) {
  EXPECT_EQ(eval(L, "return require('socket').dns == require('socket.dns')"), "true");
  // socket has a metatable, but it is an empty table, so next returns nil.
  EXPECT_EQ(eval(L, "local mt = getmetatable(require('socket')) return type(mt) .. tostring(next(mt))"), "tablenil");
  // require does not set a global socket, and socket.dns has no metatable.
  EXPECT_EQ(eval(L, "return getmetatable(require('socket.dns')) == nil and socket == nil"), "true");
}

TEST_F(SocketModule, GettimeIsTheWallClockInSeconds) {
  // The wall clock, read in whole seconds just before, bounds the result from below, and a 60
  // second window bounds it from above.
  const double before = static_cast<double>(std::time(nullptr));
  auto now = eval(L, "return string.format('%.6f', require('socket').gettime())");
  ASSERT_TRUE(now);
  const double seconds = std::stod(*now);
  EXPECT_GE(seconds, before);
  EXPECT_LT(seconds, before + 60);
  // A nonzero fractional part shows the value carries sub-second precision, unlike time().
  EXPECT_NE(std::fmod(seconds, 1.0), 0.0);
}

TEST_F(SocketModule, SleepTakesNumbersAndNumericStrings) {
  EXPECT_EQ(eval(L,
                 "local s = require('socket') s.sleep(0) s.sleep(-0.0) s.sleep(1e-10) s.sleep(' 0x0 ') "
                 "return 'done'"),
            "done");
  const struct {
    const char* code;
    const char* text;
  } cases[] = {
      {"require('socket').sleep(true)",
       "error converting Lua boolean to f64 (expected number or string coercible to number)"},
      {"require('socket').sleep()", "error converting Lua nil to f64 (expected number or string coercible to number)"},
      {"require('socket').sleep('soon')",
       "error converting Lua string to f64 (expected number or string coercible to number)"},
      {"require('socket').sleep(-1)", "runtime error: can not convert float seconds to Duration: value is negative"},
      {"require('socket').sleep(0/0)",
       "runtime error: can not convert float seconds to Duration: value is either too big or NaN"},
      {"require('socket').sleep(2^64)",
       "runtime error: can not convert float seconds to Duration: value is either too big or NaN"},
      {"require('socket').sleep(-1/0)", "runtime error: can not convert float seconds to Duration: value is negative"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(L, c.code), c.text) << c.code;
  // The state still evaluates after each error.
  EXPECT_EQ(eval(L, "return 1 + 1"), "2");
}

// A stop of the state wakes a sleep at once and ends the script with the stop's
// error, also one that catches it and sleeps again.
TEST_F(SocketModule, AStopCutsASleepShort) {
  for (const char* code : {"started() require('socket').sleep(3600)",
                           "started() local s = require('socket') while true do pcall(s.sleep, 3600) end"}) {
    // Each script gets a state of its own, since the fixture's state would already be stopped by
    // the first run.
    auto stopped = State::open().value();
    ASSERT_TRUE(preload(stopped.get()));
    test_support::ScriptThread script(stopped.get(), code);
    ASSERT_TRUE(script.wait_started()) << code;
    stopped.stop_request()->request("the test is over");
    const auto ended = script.wait_end(std::chrono::seconds(2));
    ASSERT_TRUE(ended) << code;
    EXPECT_EQ(test_support::first_line(*ended), "runtime error: stopped: the test is over") << code;
  }
}

TEST(SleepDuration, RoundsTheExactValueToWholeNanosecondsTiesToEven) {
  const struct {
    double seconds;
    SleepDuration expected;
  } cases[] = {
      {0.0, {0, 0}},
      {-0.0, {0, 0}},
      {1e-10, {0, 0}},
      {0x1p-30, {0, 1}},            // 0.93 ns
      {0x1p-10, {0, 976562}},       // exactly 976562.5 ns: even below
      {3 * 0x1p-10, {0, 2929688}},  // exactly 2929687.5 ns: even above
      {1.5, {1, 500000000}},
      {0.9999999999, {1, 0}},  // rounds up into the next second
      {0x1p64 - 0x1p11, {18446744073709549568u, 0}},
      {4.9e-324, {0, 0}},
  };
  for (const auto& c : cases) {
    auto duration = to_sleep_duration(c.seconds);
    ASSERT_TRUE(duration) << c.seconds;
    EXPECT_EQ(*duration, c.expected) << c.seconds;
  }
  // 0x1p64 - 0x1p11 is the largest double below 2^64 and still fits the seconds field; 2^64 itself
  // does not.
  EXPECT_FALSE(to_sleep_duration(0x1p64));
  // The smallest negative subnormal is rejected as negative, though it is far closer to zero than
  // 1e-10; only -0.0 passes.
  EXPECT_FALSE(to_sleep_duration(-0x1p-1074));
}

TEST_F(SocketModule, GethostnameGivesTheHostName) {
  char name[256] = {};
  // Passing one byte less than the zeroed buffer's size keeps a terminating NUL even if the name
  // is truncated.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(eval(L, "return require('socket.dns').gethostname()"), name);
}

// In a UTS namespace of its own, a child names its host with a byte that is not UTF-8.
TEST(SocketHostName, ANameThatIsNotUtf8GivesTheEmptyString) {
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Exit code 77 means the namespace or host name was refused; the parent turns that into a
    // skip, not a failure.
    if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname("\xff", 1) != 0) ::_exit(77);
    auto state = State::open();
    if (!state || !preload(state->get())) ::_exit(2);
    auto name = eval(state->get(), "return '[' .. require('socket.dns').gethostname() .. ']'");
    ::_exit(name && *name == "[]" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no permission for a UTS namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace brenvo_agent::lua::socket
