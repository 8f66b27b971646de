#include <gtest/gtest.h>

#include <linux/i2c-dev.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <thread>

#include "lua/descriptors.hpp"
#include "lua/periphery/periphery.hpp"
#include "lua/state.hpp"
#include "support/fake_i2c_bus.hpp"
#include "support/two_jobs_on_one_bus.hpp"
#include "support/lua_script.hpp"
#include "support/open_descriptors.hpp"
#include "support/temp_dir.hpp"
#include "support/unemulated_ioctl.hpp"
#include "support/lua_thread.hpp"

namespace brenvo_agent::lua::periphery {
namespace {

using test_support::error_of;
using test_support::eval;
using test_support::open_descriptors;
using Log = std::vector<std::string>;

class I2cTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(preload(L, Devices{bus}));
    ASSERT_TRUE(exec(L, "I2C = require('periphery.I2C') i2c = I2C('/dev/i2c-1')", "=setup"));
  }
  std::shared_ptr<test_support::FakeI2cBus> bus = std::make_shared<test_support::FakeI2cBus>("/dev/i2c-1");
  State state = std::move(State::open().value());
  lua_State* L = state.get();
};

TEST_F(I2cTest, ClassTableCarriesTheMessageFlags) {
  EXPECT_EQ(
      eval(L, "return I2C.I2C_M_RD .. ' ' .. I2C.I2C_M_STOP .. ' ' .. I2C.I2C_M_TEN .. ' ' .. I2C.I2C_M_RECV_LEN"),
      "1 32768 16 1024");
  EXPECT_EQ(eval(L, "return I2C.transfer"), "nil");
}

TEST_F(I2cTest, WriteMessagesAreBlockWritesOfAtMost32Bytes) {
  ASSERT_EQ(eval(L, R"(
    local long = {} for i = 1, 40 do long[i] = i end
    return select('#', i2c:transfer(0x1A, {{40}, long, {}, {255.9, -0.5, '12', flags = I2C.I2C_M_TEN}}))
  )"),
            "0");
  EXPECT_EQ(bus->log, (Log{"open /dev/i2c-1", "slave 0x1a", "pec 0", "block-write 0x01 [40]",
                           "block-write 0x01 [1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 "
                           "28 29 30 31 32]",
                           "block-write 0x01 []", "block-write 0x01 [255 0 12]", "close"}));
}

TEST_F(I2cTest, ReadMessagesStoreEachByteAndDropFlags) {
  bus->replies = {7, 8, 9};
  ASSERT_EQ(eval(L, R"(
    msg = {0, 0, 0, flags = I2C.I2C_M_RD}
    i2c:transfer(0x40, {msg, {flags = I2C.I2C_M_RD}})
    return table.concat(msg, ',') .. ' ' .. tostring(msg.flags)
  )"),
            "7,8,9 nil");
  EXPECT_EQ(bus->log, (Log{"open /dev/i2c-1", "slave 0x40", "pec 0", "receive", "receive", "receive", "close"}));
  bus->log.clear();
  ASSERT_TRUE(eval(L, "i2c:close() i2c:transfer(0x40, {msg})"));
  EXPECT_EQ(bus->log, (Log{"open /dev/i2c-1", "slave 0x40", "pec 0", "block-write 0x01 [7 8 9]", "close"}));
}

TEST_F(I2cTest, AnEmptyListOpensSelectsAndCloses) {
  ASSERT_TRUE(eval(L, "i2c:transfer(0x1A, {})"));
  EXPECT_EQ(bus->log, (Log{"open /dev/i2c-1", "slave 0x1a", "pec 0", "close"}));
}

TEST_F(I2cTest, ConversionFailuresStopBeforeTheDeviceOrTheMessage) {
  const struct {
    const char* code;
    const char* text;
    Log log;
  } cases[] = {
      {"i2c:transfer()", "error converting Lua nil to u16 (expected number or string coercible to number)", {}},
      {"i2c:transfer(0x1A)", "error converting Lua nil to table", {}},
      {"i2c:transfer('abc', {})",
       "error converting Lua string to u16 (expected number or string coercible to number)",
       {}},
      {"i2c:transfer(65536, {})", "error converting Lua integer to u16 (out of range)", {}},
      {"i2c:transfer(0x1A, {5})",
       "error converting Lua integer to table",
       {"open /dev/i2c-1", "slave 0x1a", "pec 0", "close"}},
      // Every message is read before the first goes out.
      {"i2c:transfer(0x1A, {{1}, {1, 256}})",
       "error converting Lua integer to u8 (out of range)",
       {"open /dev/i2c-1", "slave 0x1a", "pec 0", "close"}},
      {"i2c:transfer(0x1A, {{true}})",
       "error converting Lua boolean to u8 (expected number or string coercible to number)",
       {"open /dev/i2c-1", "slave 0x1a", "pec 0", "close"}},
      {"i2c:transfer(0x1A, {{nil, 1}})",
       "error converting Lua nil to u8 (expected number or string coercible to number)",
       {"open /dev/i2c-1", "slave 0x1a", "pec 0", "close"}},
      {"i2c.transfer(5, 0x1A, {})",
       "bad argument `self` to `I2c.transfer`: error converting Lua integer to userdata",
       {}},
  };
  for (const auto& c : cases) {
    bus->log.clear();
    EXPECT_EQ(error_of(L, c.code), c.text) << c.code;
    EXPECT_EQ(bus->log, c.log) << c.code;
  }
}

TEST_F(I2cTest, BadFlagsStayInPlace) {
  EXPECT_EQ(error_of(L, "msg = {1, flags = 65536} i2c:transfer(0x1A, {msg})"),
            "error converting Lua integer to u16 (out of range)");
  EXPECT_EQ(eval(L, "return msg.flags"), "65536");
}

TEST_F(I2cTest, DeviceFailuresKeepEarlierMessagesDone) {
  bus->transaction_errno[1] = EREMOTEIO;
  bus->replies = {42};
  EXPECT_EQ(error_of(L, "first = {0, flags = I2C.I2C_M_RD} i2c:transfer(0x1A, {first, {2}, {3}})"),
            "runtime error: EREMOTEIO: Remote I/O error");
  EXPECT_EQ(eval(L, "return first[1]"), "42");
  EXPECT_EQ(bus->log, (Log{"open /dev/i2c-1", "slave 0x1a", "pec 0", "receive", "block-write 0x01 [2]", "close"}));
  bus->slave_errno = EBUSY;
  EXPECT_EQ(error_of(L, "i2c:transfer(0x1A, {{1}})"), "runtime error: EBUSY: Device or resource busy");
  EXPECT_EQ(bus->open_count(), 0u);
}

TEST_F(I2cTest, AThrowingAdapterBecomesARuntimeErrorAndClosesTheBus) {
  bus->throw_at_transaction = 0;
  EXPECT_EQ(error_of(L, "i2c:transfer(0x1A, {{1}})"), "runtime error: bus adapter vanished");
  EXPECT_EQ(bus->open_count(), 0u);
  EXPECT_EQ(eval(L, "i2c:transfer(0x1A, {{1}}) return 'again'"), "again");
}

// A Lua error raised while a message is read unwinds through the transfer and still
// closes the descriptor.
TEST_F(I2cTest, ALuaErrorFromAMetamethodClosesTheBus) {
  EXPECT_EQ(error_of(L,
                     "i2c:transfer(0x1A, setmetatable({}, {__index = function() error('no entry') end, "
                     "__len = function() return 1 end}))"),
            "runtime error: test:1: no entry");
  EXPECT_EQ(bus->log.back(), "close");
  EXPECT_EQ(bus->open_count(), 0u);
  // A failing member called from the metamethod keeps its own text through the transfer.
  EXPECT_EQ(
      error_of(L,
               "i2c:transfer(0x1A, setmetatable({}, {__index = function() return I2C('/nosuch'):transfer(1, {}) end, "
               "__len = function() return 1 end}))"),
      "runtime error: No such file or directory (os error 2)");
  EXPECT_EQ(bus->open_count(), 0u);
}

// A transfer made from a metamethod of another transfer's messages on the same bus
// runs while the outer one reads its messages, before the outer one takes the bus.
TEST_F(I2cTest, ATransferFromInsideAnotherOnTheSameBusRunsBeforeItsExchange) {
  ASSERT_EQ(eval(L, R"(
    local messages = setmetatable({}, {__len = function() return 1 end,
                                       __index = function() i2c:transfer(0x1B, {{5}}) return {7} end})
    i2c:transfer(0x1A, messages)
    return 'done'
  )"),
            "done");
  EXPECT_EQ(bus->log, (Log{"open /dev/i2c-1", "slave 0x1a", "pec 0", "open /dev/i2c-1", "slave 0x1b", "pec 0",
                           "block-write 0x01 [5]", "close", "block-write 0x01 [7]", "close"}));
  ASSERT_EQ(eval(L, "i2c:transfer(0x1A, {{1}}) return 'again'"), "again");
}

TEST_F(I2cTest, LengthsComeFromLenMetamethods) {
  ASSERT_TRUE(eval(L,
                   "local msg = setmetatable({}, {__len = function() return 2 end, __index = function(_, k) return "
                   "type(k) == 'number' and 5 or nil end}) "
                   "i2c:transfer(0x1A, setmetatable({msg}, {__len = function() return 1 end}))"));
  EXPECT_EQ(bus->log[3], "block-write 0x01 [5 5]");
  const struct {
    const char* length;
    const char* text;
  } cases[] = {
      {"-1", "error converting Lua integer to usize (out of range)"},
      {"1.5", "error converting Lua number to usize (expected a whole number from __len)"},
      {"'1'", "error converting Lua string to usize (expected a whole number from __len)"},
      {"nil", "error converting Lua nil to usize (expected a whole number from __len)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(L, std::string("i2c:transfer(0x1A, {setmetatable({}, {__len = function() return ") + c.length +
                              " end})})"),
              c.text)
        << c.length;
  }
}

// A transfer's descriptor counts against the state's bound like any other.
TEST_F(I2cTest, ATransferPastTheDescriptorBoundOpensNothing) {
  ASSERT_EQ(eval(L, "held = {} for i = 1, 256 do held[i] = assert(io.open('/dev/null')) end return #held"), "256");
  EXPECT_EQ(error_of(L, "i2c:transfer(0x1A, {{1}})"), std::string("runtime error: ") + kDescriptorBoundText);
  EXPECT_TRUE(bus->log.empty());
  ASSERT_TRUE(eval(L, "held[1]:close() i2c:transfer(0x1A, {{1}})"));
  EXPECT_EQ(bus->log, (Log{"open /dev/i2c-1", "slave 0x1a", "pec 0", "block-write 0x01 [1]", "close"}));
}

// One transfer carries at most what the kernel takes in one combined transfer: 42
// messages of at most 65535 bytes each. Past that it is refused before the bus is
// taken and before a message's entries are read.
TEST_F(I2cTest, TransfersPastTheKernelsLimitsAreRefusedBeforeTheBus) {
  ASSERT_EQ(I2C_RDWR_IOCTL_MAX_MSGS, 42);
  const Log opened_only{"open /dev/i2c-1", "slave 0x1a", "pec 0", "close"};
  const struct {
    std::string code;
    std::string text;
  } cases[] = {
      {"local m = {} for i = 1, 43 do m[i] = {1} end i2c:transfer(0x1A, m)",
       "runtime error: too many messages for one I2C transfer (43, at most 42)"},
      {"i2c:transfer(0x1A, setmetatable({}, {__len = function() return 2^40 end}))",
       "runtime error: too many messages for one I2C transfer (1099511627776, at most 42)"},
      {"i2c:transfer(0x1A, {{1}, setmetatable({flags = I2C.I2C_M_RD}, {__len = function() return 8e7 end})})",
       "runtime error: I2C message 2 is too long (80000000 bytes, at most 65535)"},
      {"i2c:transfer(0x1A, {setmetatable({}, {__len = function() return 65536 end, "
       "__index = function() error('an entry was read') end})})",
       "runtime error: I2C message 1 is too long (65536 bytes, at most 65535)"},
  };
  for (const auto& c : cases) {
    bus->log.clear();
    EXPECT_EQ(error_of(L, c.code), c.text) << c.code;
    EXPECT_EQ(bus->log, opened_only) << c.code;
  }
  bus->log.clear();
  ASSERT_EQ(eval(L, "local m = {} for i = 1, 41 do m[i] = {i} end "
                    "m[42] = setmetatable({flags = I2C.I2C_M_RD}, {__len = function() return 65535 end}) "
                    "i2c:transfer(0x1A, m) return #m[42]"),
            "65535");
  EXPECT_EQ(bus->log.size(), 3 + 41 + 65535 + 1u);
}

// The bytes a transfer reads take their room in the state before the bus is taken,
// so a state that cannot hold them fails with its memory error, and nothing is read.
TEST(I2cMemory, ReadsTheStateCannotHoldAreRefusedBeforeTheBus) {
  auto bus = std::make_shared<test_support::FakeI2cBus>("/dev/i2c-1");
  auto state = State::open(std::size_t{4} << 20).value();
  lua_State* L = state.get();
  ASSERT_TRUE(preload(L, Devices{bus}));
  ASSERT_TRUE(exec(L, "I2C = require('periphery.I2C') i2c = I2C('/dev/i2c-1') "
                      "function reads(n) local m = {} for i = 1, n do m[i] = {flags = I2C.I2C_M_RD, 0} "
                      "setmetatable(m[i], {__len = function() return 65535 end}) end return m end", "=setup"));
  EXPECT_EQ(error_of(L, "messages = reads(42) i2c:transfer(0x1A, messages)"), "memory error: not enough memory");
  EXPECT_EQ(bus->log, (Log{"open /dev/i2c-1", "slave 0x1a", "pec 0", "close"}));
  // The grown tables keep the state over its cap, where every call a script makes
  // is refused: they are read through the C API, then dropped and collected.
  const auto raw = [&](int message, int index) {
    lua_getglobal(L, "messages");
    lua_rawgeti(L, -1, message);
    lua_rawgeti(L, -1, index);
    const std::string text = lua_isnil(L, -1) ? "nil" : std::to_string(lua_tointeger(L, -1));
    lua_pop(L, 3);
    return text;
  };
  EXPECT_EQ(raw(1, 1) + " " + raw(1, 2) + " " + raw(42, 65535), "0 nil nil");
  lua_pushnil(L);
  lua_setglobal(L, "messages");
  lua_gc(L, LUA_GCCOLLECT, 0);
  bus->transaction_errno[1] = EREMOTEIO;
  EXPECT_EQ(error_of(L, "cut = {flags = I2C.I2C_M_RD} i2c:transfer(0x1A, {setmetatable(cut, {__len = function() "
                        "return 3 end})})"),
            "runtime error: EREMOTEIO: Remote I/O error");
  EXPECT_EQ(eval(L, "return rawget(cut, 1) .. ' ' .. tostring(rawget(cut, 2)) .. ' ' .. tostring(rawget(cut, 3))"),
            "255 nil nil");
  EXPECT_EQ(eval(L, "messages = nil collectgarbage() local m = reads(2) i2c:transfer(0x1A, m) "
                    "return rawget(m[2], 65535) .. ' ' .. tostring(rawget(m[2], 65536))"),
            "255 nil");
}

TEST_F(I2cTest, ConstructorTakesAnyValueAsText) {
  EXPECT_EQ(error_of(L, "I2C()"), "I2C needs a device path: I2C(path)");
  EXPECT_EQ(error_of(L, "I2C(nil):transfer(1, {})"), "runtime error: No such file or directory (os error 2)");
  EXPECT_EQ(error_of(L, "I2C(1):transfer(1, {})"), "runtime error: No such file or directory (os error 2)");
  EXPECT_EQ(error_of(L, "i2c.x = 1"), "runtime error: test:1: attempt to index global 'i2c' (a userdata value)");
}

// Two scripts on one bus, each with a state and thread of its own. The first is held
// inside its transfer, at its first read, until the second reaches the bus or has
// had ample time to: the second's message may go out only after the first's last.
TEST(I2cBusLock, ATransferStartedDuringAnotherReachesTheBusOnlyAfterItsLastMessage) {
  auto bus = std::make_shared<test_support::FakeI2cBus>("/dev/i2c-1");
  bus->replies = {7, 8};
  test_support::TwoJobsOnOneBus jobs(*bus);
  const auto run = [&bus](const std::string& code) -> std::expected<std::string, std::string> {
    auto state = State::open().value();
    if (!preload(state.get(), Devices{bus})) return std::unexpected("preload failed");
    return eval(state.get(), "local I2C = require('periphery.I2C') " + code);
  };
  std::expected<std::string, std::string> first_result, second_result;
  jobs.run(
      [&] {
        first_result = run(
            "local m = {0, 0, flags = I2C.I2C_M_RD} I2C('/dev/i2c-1'):transfer(0x1A, {{1}, m, {2}}) "
            "return m[1] .. ',' .. m[2]");
      },
      [&] { second_result = run("I2C('/dev/i2c-1'):transfer(0x1B, {{9}}) return 'done'"); });

  EXPECT_EQ(first_result, "7,8");
  EXPECT_EQ(second_result, "done");
  const auto trace = jobs.trace();
  const auto position = [&](int fd, const std::string& entry) {
    return std::find(trace.begin(), trace.end(), std::pair<int, std::string>{fd, entry}) - trace.begin();
  };
  EXPECT_LT(position(100, "block-write 0x01 [2]"), position(101, "block-write 0x01 [9]"));
}

// Something a script waits on, that the test controls: `hold()` in Lua marks the
// script as arrived and blocks until the test opens the gate (or a generous bound
// passes, so a fault fails the test instead of hanging it).
class Gate {
 public:
  // Makes `hold` a global of `L` that waits on this gate.
  void install(lua_State* L) {
    lua_pushlightuserdata(L, this);
    lua_pushcclosure(L, &Gate::hold, 1);
    lua_setglobal(L, "hold");
  }
  // Waits until `count` scripts have arrived; false when they did not in time.
  bool wait_arrived(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return arrived_ >= count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Opens the gate itself once `count` scripts have arrived.
  void open_at(int count) {
    std::lock_guard lock(mutex_);
    open_at_ = count;
  }

 private:
  static int hold(lua_State* L) {
    auto* gate = static_cast<Gate*>(lua_touserdata(L, lua_upvalueindex(1)));
    std::unique_lock lock(gate->mutex_);
    if (++gate->arrived_ >= gate->open_at_) gate->open_ = true;
    gate->changed_.notify_all();
    gate->changed_.wait_for(lock, std::chrono::seconds(60), [gate] { return gate->open_; });
    return 0;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  int open_at_ = std::numeric_limits<int>::max();
  bool open_ = false;
};

// Runs `code` in a state of its own on `io`, with the gate's `hold`.
std::expected<std::string, std::string> run_job(std::shared_ptr<platform::DeviceIo> io, Gate& gate,
                                                const std::string& code) {
  auto state = State::open().value();
  if (!preload(state.get(), Devices{std::move(io)})) return std::unexpected("preload failed");
  gate.install(state.get());
  return eval(state.get(), "local I2C = require('periphery.I2C') " + code);
}

// Reading a transfer's messages runs script code (__len, __index), which may take
// any time; the bus is taken only for the exchange itself.
TEST(I2cBusLock, AMessageThatBlocksWhileItIsReadDoesNotHoldUpTheBus) {
  auto bus = std::make_shared<test_support::FakeI2cBus>("/dev/i2c-1");
  Gate gate;
  std::expected<std::string, std::string> blocked, other;
  test_support::LuaThread blocked_job([&] {
    blocked = run_job(bus, gate,
                      "I2C('/dev/i2c-1'):transfer(0x1A, {setmetatable({1}, {__len = function() hold() return 1 "
                      "end})}) return 'done'");
  });
  ASSERT_TRUE(gate.wait_arrived(1));
  std::promise<void> other_done;
  test_support::LuaThread other_job([&] {
    other = run_job(bus, gate, "I2C('/dev/i2c-1'):transfer(0x1B, {{9}}) return 'done'");
    other_done.set_value();
  });
  const bool other_went_first = other_done.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  gate.open();
  blocked_job.join();
  other_job.join();
  EXPECT_TRUE(other_went_first);
  EXPECT_EQ(blocked, "done");
  EXPECT_EQ(other, "done");
}

// Two buses, each a fake of its own: descriptors from 100 on the first, from 200 on
// the second.
class TwoBuses : public platform::DeviceIo {
 public:
  std::expected<int, int> open(const std::string& path, int flags) override {
    return (path == "/dev/i2c-2" ? second : first)->open(path, flags);
  }
  std::expected<int, int> ioctl(int fd, unsigned long request, std::uintptr_t argument) override {
    return bus_of(fd).ioctl(fd, request, argument);
  }
  std::expected<std::size_t, int> write(int fd, std::span<const std::uint8_t> bytes) override {
    return bus_of(fd).write(fd, bytes);
  }
  void close(int fd) override { bus_of(fd).close(fd); }

  std::shared_ptr<test_support::FakeI2cBus> first = std::make_shared<test_support::FakeI2cBus>("/dev/i2c-1", 100);
  std::shared_ptr<test_support::FakeI2cBus> second = std::make_shared<test_support::FakeI2cBus>("/dev/i2c-2", 200);

 private:
  test_support::FakeI2cBus& bus_of(int fd) { return fd >= 200 ? *second : *first; }
};

// Two scripts each start a transfer on one bus whose message, once both are reading
// theirs, makes a transfer on the other bus. Were a bus held while its messages are
// read, each would wait for the other for good. The case runs in a forked child
// process, which ends with 1 when the scripts have not finished in time.
[[noreturn]] void nest_in_opposite_order() {
  auto buses = std::make_shared<TwoBuses>();
  Gate gate;
  gate.open_at(2);
  const auto nested = [&](const char* outer, const char* inner) {
    return run_job(buses, gate,
                   std::string("local m = setmetatable({}, {__len = function() return 1 end, __index = function() "
                               "hold() I2C('") +
                       inner + "'):transfer(0x1B, {{2}}) return 3 end}) I2C('" + outer +
                       "'):transfer(0x1A, {m}) return 'done'");
  };
  std::promise<bool> finished;
  test_support::LuaThread([&] {
    decltype(nested("", "")) one, two;
    {
      test_support::LuaThread first([&] { one = nested("/dev/i2c-1", "/dev/i2c-2"); });
      test_support::LuaThread second([&] { two = nested("/dev/i2c-2", "/dev/i2c-1"); });
    }
    finished.set_value(one == "done" && two == "done");
  }).detach();
  auto outcome = finished.get_future();
  if (outcome.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "the transfers did not finish\n");
    std::_Exit(1);
  }
  std::_Exit(outcome.get() ? 0 : 2);
}

TEST(I2cBusLock, TransfersNestedInOppositeOrderOnTwoBusesBothFinish) {
  EXPECT_EXIT(nest_in_opposite_order(), testing::ExitedWithCode(0), "");
}

// The kernel's own answers: a missing node and a regular file that is no I2C bus.
TEST(I2cKernel, RealFailuresOfOpenAndSelect) {
  auto state = State::open().value();
  lua_State* L = state.get();
  ASSERT_TRUE(preload(L));
  test_support::TempDir dir;
  std::ofstream(dir / "bus") << "not a bus";
  BRENVO_SKIP_IF(test_support::unemulated_ioctl((dir / "bus").c_str(), I2C_SLAVE, "I2C_SLAVE"));
  EXPECT_EQ(error_of(L, "require('periphery.I2C')('" + dir / "missing" + "'):transfer(0x1A, {})"),
            "runtime error: No such file or directory (os error 2)");
  const std::size_t before = open_descriptors();
  EXPECT_EQ(error_of(L, "require('periphery.I2C')('" + dir / "bus" + "'):transfer(0x1A, {})"),
            "runtime error: ENOTTY: Inappropriate ioctl for device");
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(error_of(L, "require('periphery.I2C')('/dev/i2c-1\\0x'):transfer(0x1A, {})"),
            "runtime error: Invalid argument (os error 22)");
}

}  // namespace
}  // namespace brenvo_agent::lua::periphery
