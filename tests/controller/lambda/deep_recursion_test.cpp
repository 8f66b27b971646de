// Scripts that recurse through C functions (gsub callbacks, nested resumes, a
// constructor re-entered from a metamethod) use C stack for every level, and LuaJIT
// does not watch the C stack. On the threads the agent starts for its tasks they
// must end as a logged Lua error (a limit of LuaJIT's own, or the agent's refusal of
// a resume on a short C stack), not with SIGSEGV.
// Each case runs in a forked child process (no exec, so it also runs under a
// user-mode emulator), so that a crash fails the case instead of the whole test
// program.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "controller/lambda/lambda_files.hpp"
#include "controller/lambda/scheduler.hpp"
#include "runtime/threads.hpp"
#include "support/log_capture.hpp"
#include "support/loop_bound.hpp"

namespace brenvo_agent::controller::lambda {
namespace {

namespace v1 = brenvo::agent::v1;

constexpr const char* kOneEvent = "{ init = function() end, run = function() return {} end }";
constexpr const char* kLambdaFailure = "Failed running lambda: ";

struct Case {
  const char* name;
  const char* handler_body;
};

const Case kCases[] = {
    {"GsubCallbackCallingGsub",
     "local function deeper(s) return (s:gsub('.', deeper)) end return deeper('x')"},
    {"CoroutineResumedInsideAResume",
     "local function deeper() return coroutine.wrap(deeper)() end return deeper()"},
    {"GpioConstructorReenteredFromIndex",
     "local GPIO = require('periphery.GPIO') local mt = {} "
     "mt.__index = function() return GPIO(setmetatable({}, mt)) end "
     "return GPIO(setmetatable({}, mt))"},
    {"I2cConstructorReenteredFromIndex",
     "local I2C = require('periphery.I2C') local mt = {} mt.__tostring = function(t) return t.path end "
     "mt.__index = function() return tostring(I2C(setmetatable({}, mt))) end "
     "return I2C(setmetatable({}, mt))"},
    // The reader runs while the parser is ~190 expression levels deep, so each level
    // takes tens of KB of C stack for a dozen Lua stack slots.
    {"LoadReaderCallingLoad",
     "local open, close = string.rep('(', 190), string.rep(')', 190) "
     "local function make() local step = 0 return function() step = step + 1 "
     "if step == 1 then return 'return ' .. open end "
     "if step == 2 then local f, e = load(make()) if not f then error(e, 0) end return '1' .. close end end end "
     "local f, e = load(make()) if not f then error(e, 0) end return f()"},
    {"GsubTableReplacementReenteredFromIndex",
     "local mt = {} mt.__index = function() return ('x'):gsub('.', setmetatable({}, mt)) end "
     "return ('x'):gsub('.', setmetatable({}, mt))"},
    // Every coroutine has a Lua stack of its own: nested in each other, they let C
    // recursion go past what one Lua stack allows.
    {"GsubCallbackResumingACoroutineWrappingGsub",
     "local deeper local function inner(s) return (s:gsub('.', deeper)) end "
     "deeper = function() return coroutine.wrap(inner)('x') end return deeper()"},
    {"CoroutinesEachFilledWithGsubCallbacks",
     "local n = 0 local function inner(s) n = n + 1 if n % 2000 == 0 then "
     "local ok, e = coroutine.resume(coroutine.create(inner), 'x') if not ok then error(e, 0) end return e end "
     "return (s:gsub('.', inner)) end return inner('x')"},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Runs `handler_body` as a lambda of a trigger type started the way the agent
// starts it, on a thread of the agent's own thread factory, and waits until the
// trigger type has ended. Prints the lambda's failure, first line only, and ends
// the process: 0 when that failure was logged.
[[noreturn]] void run_in_agent_task(const std::string& handler_body) {
  test_support::LogCapture log(log::Level::Error);
  test_support::LambdaFiles files;
  v1::Config config;
  config.set_id("c1");
  auto* trigger_type = config.add_lambda_trigger_types();
  trigger_type->set_id("tt");
  trigger_type->set_script_file_id("trigger.lua");
  files.add_script("trigger.lua", kOneEvent);
  auto* lambda = config.add_lambdas();
  lambda->set_id("deep");
  lambda->set_script_file_id("deep.lua");
  lambda->set_trigger_type_id("tt");
  files.add_script("deep.lua", "{ handler = function() " + handler_body + " end }");
  files.make_current(config);

  Scheduler scheduler(files.config_db, files.paths, lua::periphery::Devices::system(), runtime::system_threads());
  scheduler.tick();
  for (test_support::LoopBound bound(600000, std::chrono::minutes(5));
       !log.contains(log::Level::Error, "Failed running Lambda trigger type: ");) {
    if (!bound.next()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (const auto& message : log.messages(log::Level::Error)) {
    if (!message.starts_with(kLambdaFailure)) continue;
    std::fprintf(stderr, "%s\n", message.substr(0, message.find('\n')).c_str());
    std::_Exit(0);
  }
  std::fprintf(stderr, "no lambda failure was logged\n");
  std::_Exit(1);
}

class DeepRecursionTest : public testing::TestWithParam<Case> {};

TEST_P(DeepRecursionTest, EndsAsALoggedLuaErrorAndTheProcessGoesOn) {
  EXPECT_EXIT(run_in_agent_task(GetParam().handler_body), testing::ExitedWithCode(0),
              "Failed running lambda: (runtime error: .*stack overflow|memory error: not enough memory)");
}

INSTANTIATE_TEST_SUITE_P(Scripts, DeepRecursionTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brenvo_agent::controller::lambda
