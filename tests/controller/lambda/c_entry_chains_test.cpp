// Generated scripts that nest C entry points in random order to random depth, many
// of them with no bound at all: whatever the order and however deep, the C stack is
// checked on the way down, so every chain ends in a value or a Lua error and the
// agent's task thread never runs off its stack.
// At a random level some chains are interrupted: their state is asked to stop, or made
// to hold more than its memory cap. A stop ends the chain, whichever C function it
// reached inside (a protected call from C, such as load's reader, catches it without
// putting LuaJIT's hooks back), and the hooks stay on: after every chain, an endless
// loop in the same state is still stopped.
// The chains run in a forked child process (no exec, so it also runs under a
// user-mode emulator), so that a crash fails the test instead of the test program,
// and a loop that is never stopped ends it by its alarm.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "controller/lua_task.hpp"
#include "controller/lambda/lambda_state.hpp"
#include "lua/collect.hpp"
#include "runtime/threads.hpp"
#include "support/lua_script.hpp"

namespace brenvo_agent::controller::lambda {
namespace {

// Per seed: each chain may use the whole of a Lua thread's stack, so a seed runs fewer
// than one would on a small stack, and several seeds run instead. Under emulation a
// chain that runs to the stack's end costs about ten times its native time, so there
// each seed runs only its first chains (the same ones, in the same order).
constexpr int kChains = BRENVO_TESTS_EMULATED ? 10 : 60;

// Each entry calls `nxt` (one level deeper) from inside a C function of the
// libraries, a metamethod or a coroutine, and returns what it gave back.
constexpr const char* kEntries = R"(
local GPIO, I2C = require('periphery.GPIO'), require('periphery.I2C')
local collections = 0
local open, close = string.rep('(', 190), string.rep(')', 190)
return {
  function(nxt) local r ('x'):gsub('x', function() r = nxt() end) return r end,
  function(nxt) local r ('x'):gsub('x', setmetatable({}, {__index = function() r = nxt() end})) return r end,
  function(nxt) local r, done
    table.sort({3, 1, 2}, function(a, b) if not done then done = true r = nxt() end return a < b end)
    return r end,
  function(nxt) local r, step = nil, 0
    local f, e = load(function() step = step + 1
      if step == 1 then return 'return ' .. open end
      if step == 2 then r = nxt() return '1' .. close end end)
    if not f then error('the reader failed', 0) end
    f() return r end,
  function(nxt) local r local _ = tostring(setmetatable({}, {__tostring = function() r = nxt() return 'o' end}))
    return r end,
  function(nxt) local r
    local _ = string.format('%s', setmetatable({}, {__tostring = function() r = nxt() return 'o' end})) return r end,
  function(nxt) local r, done
    os.time(setmetatable({}, {__index = function() if not done then done = true r = nxt() end return 1 end}))
    return r end,
  function(nxt) local r local _ = setmetatable({}, {__concat = function() r = nxt() return 'c' end}) .. 'x'
    return r end,
  function(nxt) return select(2, pcall(nxt)) end,
  function(nxt) return select(2, xpcall(nxt, function(e) return e end)) end,
  function(nxt) local r xpcall(error, function(e) r = nxt() return e end, 'x') return r end,
  function(nxt) return coroutine.wrap(nxt)() end,
  function(nxt) local ok, v = coroutine.resume(coroutine.create(nxt)) if not ok then error(v, 0) end return v end,
  function(nxt) local r, done
    pcall(GPIO, setmetatable({}, {__index = function() if not done then done = true r = nxt() end end})) return r end,
  function(nxt) local r pcall(I2C, setmetatable({}, {__tostring = function() r = nxt() return '/nonexistent' end}))
    return r end,
  -- A finalizer, run after the collection the script asks for. Each of these takes
  -- a full collection, so only the first few of a chain nest.
  function(nxt) collections = collections + 1 if collections > 3 then return (nxt()) end
    local r local p = newproxy(true) getmetatable(p).__gc = function() r = nxt() end
    p = nil collectgarbage() return r end,
}
)";
constexpr int kEntryCount = 16;

enum class Interrupt { None, Stop, Memory };

struct Chain {
  std::vector<int> entries;  // 1-based, taken in turn
  double depth;              // HUGE_VAL: no bound
  Interrupt interrupt = Interrupt::None;
  int interrupt_level = 0;
};

// Drawn from a generator of its own, so that a seed's chains stay those it always made.
void draw_interrupt(std::mt19937& random, Chain& chain) {
  chain.interrupt = static_cast<Interrupt>(std::uniform_int_distribution(0, 2)(random));
  const int deepest = std::isinf(chain.depth) ? 3000 : int(chain.depth);
  chain.interrupt_level = std::uniform_int_distribution(1, deepest)(random);
}

Chain generate(std::mt19937& random) {
  Chain chain;
  const int length = std::uniform_int_distribution(1, 6)(random);
  for (int i = 0; i < length; ++i) chain.entries.push_back(std::uniform_int_distribution(1, kEntryCount)(random));
  switch (std::uniform_int_distribution(0, 2)(random)) {
    case 0:
      chain.depth = std::uniform_int_distribution(1, 64)(random);
      break;
    case 1:
      chain.depth = std::uniform_int_distribution(64, 20000)(random);
      break;
    default:
      chain.depth = HUGE_VAL;
  }
  return chain;
}

std::string describe(const Chain& chain) {
  std::string text = "entries";
  for (int entry : chain.entries) text += " " + std::to_string(entry);
  text += std::isinf(chain.depth) ? ", no bound" : ", depth " + std::to_string(int(chain.depth));
  if (chain.interrupt == Interrupt::None) return text;
  return text + (chain.interrupt == Interrupt::Stop ? ", stop" : ", over the cap") + " at level " +
         std::to_string(chain.interrupt_level);
}

// What the chain calls at its interrupt level: asks its state to stop, or fills the
// state past its cap with strings it keeps (the call that finds it over the cap fails).
constexpr const char* kInterrupts[] = {
    "local function interrupt() end ",
    "local interrupt = request_stop ",
    "local function interrupt() hog = {} for i = 1, 1e4 do hog[i] = string.rep('x', 1048576 + i) end end ",
};

constexpr const char* kStopReason = "the chain is interrupted";

int request_stop(lua_State* L) {
  static_cast<lua::StopRequest*>(lua_touserdata(L, lua_upvalueindex(1)))->request(kStopReason);
  return 0;
}

std::string script(const Chain& chain) {
  std::string order;
  for (int entry : chain.entries) order += std::to_string(entry) + ",";
  return std::string("local entries = (function() ") + kEntries + " end)() local order = {" + order +
         "} local depth = " + (std::isinf(chain.depth) ? "math.huge" : std::to_string(int(chain.depth))) + " " +
         kInterrupts[int(chain.interrupt)] + "local interrupt_level = " + std::to_string(chain.interrupt_level) +
         " local level = 0 local function nxt() level = level + 1 "
         "if level == interrupt_level then interrupt() end if level > depth then return level end "
         "return entries[order[(level - 1) % #order + 1]](nxt) end "
         // A call after the chain, which a stop that came on its way must end.
         "local result = tostring(nxt()) return result";
}

// Whether the chain ended as it must: one that reached its stop (a chain can end
// before its interrupt level) with the stop's error.
bool ended_soundly(const lua::State& state, const std::expected<std::string, std::string>& ended) {
  if (!state.stop_request()->requested()) return true;
  return !ended && ended.error().find(std::string("stopped: ") + kStopReason) != std::string::npos;
}

// The state's hooks are still on: an endless loop in it ends, stopped. A state the
// chain filled gives back what it holds first.
bool loop_is_stopped(lua::State& state) {
  state.stop_request()->request(kStopReason);
  lua_pushnil(state.get());
  lua_setglobal(state.get(), "hog");
  lua::collect_fully(state.get());
  const auto looped = test_support::eval(state.get(), "while true do end");
  const bool stopped = !looped && looped.error().find("stopped: ") != std::string::npos;
  if (!stopped) std::fprintf(stderr, "  the loop ended otherwise: %s\n", looped ? looped->c_str() : looped.error().c_str());
  return stopped;
}

// Runs each chain in a fresh lambda state on a thread of the agent's own factory,
// started as the agent starts its Lua tasks, and ends the process: 0 when every
// chain ended in a value or a Lua error.
[[noreturn]] void run_chains(unsigned seed) {
  std::mt19937 random(seed);
  std::mt19937 interrupts(seed ^ 0x5eedu);
  bool sound = true;
  auto thread = runtime::system_threads().start([&](std::stop_token) {
    for (int i = 0; i < kChains && sound; ++i) {
      Chain chain = generate(random);
      draw_interrupt(interrupts, chain);
      std::fprintf(stderr, "chain %d: %s\n", i, describe(chain).c_str());
      auto state = new_lambda_state(lua::periphery::Devices::system());
      if (!state) {
        std::fprintf(stderr, "no state: %s\n", state.error().text.c_str());
        sound = false;
        break;
      }
      lua_pushlightuserdata(state->get(), state->stop_request().get());
      lua_pushcclosure(state->get(), request_stop, 1);
      lua_setglobal(state->get(), "request_stop");
      // A hook left off never stops the loop below: the alarm ends the process then.
      ::alarm(BRENVO_TESTS_EMULATED ? 60 : 30);
      const auto ended = test_support::eval(state->get(), script(chain));
      std::fprintf(stderr, "  -> %s\n", (ended ? *ended : test_support::first_line(ended.error())).c_str());
      if (!ended_soundly(*state, ended)) {
        std::fprintf(stderr, "  the chain was not stopped\n");
        sound = false;
      }
      if (!loop_is_stopped(*state)) sound = false;
    }
  }, kLuaTask);
  if (!thread) {
    std::fprintf(stderr, "no thread\n");
    std::_Exit(1);
  }
  thread->join();
  std::_Exit(sound ? 0 : 1);
}

TEST(CEntryChains, EndInAValueOrALuaErrorAtAnyDepth) {
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  EXPECT_EXIT(run_chains(seed), testing::ExitedWithCode(0), "") << "seed " << seed;
}

class CEntryChainsSeeds : public testing::TestWithParam<unsigned> {};

TEST_P(CEntryChainsSeeds, EndInAValueOrALuaErrorAtAnyDepth) {
  EXPECT_EXIT(run_chains(GetParam()), testing::ExitedWithCode(0), "") << "seed " << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Fixed, CEntryChainsSeeds, testing::Values(1u, 17u, 4242u, 90210u, 3141592u));

}  // namespace
}  // namespace brenvo_agent::controller::lambda
