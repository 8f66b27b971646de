// Generated scripts that nest C entry points in random order to random depth, many
// of them with no bound at all: whatever the order and however deep, the C stack is
// checked on the way down, so every chain ends in a value or a Lua error and the
// agent's task thread never runs off its stack.
// The chains run in a forked child process (no exec, so it also runs under a
// user-mode emulator), so that a crash fails the test instead of the test program.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "controller/lua_task.hpp"
#include "controller/lambda/lambda_state.hpp"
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

struct Chain {
  std::vector<int> entries;  // 1-based, taken in turn
  double depth;              // HUGE_VAL: no bound
};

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
  return text + (std::isinf(chain.depth) ? ", no bound" : ", depth " + std::to_string(int(chain.depth)));
}

std::string script(const Chain& chain) {
  std::string order;
  for (int entry : chain.entries) order += std::to_string(entry) + ",";
  return std::string("local entries = (function() ") + kEntries + " end)() local order = {" + order +
         "} local depth = " + (std::isinf(chain.depth) ? "math.huge" : std::to_string(int(chain.depth))) +
         " local level = 0 local function nxt() level = level + 1 if level > depth then return level end "
         "return entries[order[(level - 1) % #order + 1]](nxt) end return nxt()";
}

// Runs each chain in a fresh lambda state on a thread of the agent's own factory,
// started as the agent starts its Lua tasks, and ends the process: 0 when every
// chain ended in a value or a Lua error.
[[noreturn]] void run_chains(unsigned seed) {
  std::mt19937 random(seed);
  bool sound = true;
  auto thread = runtime::system_threads().start([&](std::stop_token) {
    for (int i = 0; i < kChains && sound; ++i) {
      const Chain chain = generate(random);
      std::fprintf(stderr, "chain %d: %s\n", i, describe(chain).c_str());
      auto state = new_lambda_state(lua::periphery::Devices::system());
      if (!state) {
        std::fprintf(stderr, "no state: %s\n", state.error().text.c_str());
        sound = false;
        break;
      }
      const auto ended = test_support::eval(state->get(), script(chain));
      std::fprintf(stderr, "  -> %s\n", (ended ? *ended : test_support::first_line(ended.error())).c_str());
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
