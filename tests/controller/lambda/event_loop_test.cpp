#include "controller/lambda/event_loop.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "controller/lambda/lambda_files.hpp"
#include "support/log_capture.hpp"
#include "support/lua_script.hpp"

namespace brenvo_agent::controller::lambda {
namespace {

namespace v1 = brenvo::agent::v1;
using test_support::LogCapture;

// Lambdas report through errors: each failing lambda is one "Failed running lambda"
// line, which is how these tests see what ran and in which order.
class EventLoopTest : public testing::Test {
 protected:
  void add_lambda(const std::string& id, const std::string& script, const std::string& trigger = "tt") {
    files.add_script(id + ".lua", script);
    auto* lambda = config.add_lambdas();
    lambda->set_id(id);
    lambda->set_script_file_id(id + ".lua");
    lambda->set_trigger_type_id(trigger);
  }

  std::string run(const std::string& trigger_script) {
    files.add_script("trigger.lua", trigger_script);
    return run_file("trigger.lua");
  }

  std::string run_file(const std::string& script_file_id) {
    v1::LambdaTriggerType trigger_type;
    trigger_type.set_id("tt");
    trigger_type.set_script_file_id(script_file_id);
    auto ended = run_event_loop::handle(files.config_db, files.paths, lua::periphery::Devices::system(), config,
                                        trigger_type, script_file_id);
    if (!ended) return ended.error();
    ADD_FAILURE() << "the loop took its configuration as changed";
    return {};
  }

  // The messages of the failed lambdas, first lines only.
  std::vector<std::string> lambda_failures() const {
    std::vector<std::string> messages;
    for (const auto& record : log.records()) {
      if (record.message.starts_with("Failed running lambda: ")) {
        messages.push_back(record.message.substr(23, record.message.find('\n') - 23));
      }
    }
    return messages;
  }

  static std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

  LogCapture log;
  test_support::LambdaFiles files;
  v1::Config config;
};

constexpr const char* kTwoEventsThenNothing = R"(
  return {
    init = function(context, params) context.from_init = 'i' end,
    run = function(context, params)
      coroutine.yield({n = 1})
      coroutine.yield({n = 2})
    end,
  })";

// A stop that comes before the loop has set its state up (the scheduler may stop
// a trigger type it has only just started) ends the loop as stopped, not failed.
TEST_F(EventLoopTest, AStopBeforeTheStateIsSetUpEndsTheLoopAsStopped) {
  files.add_script("trigger.lua", kTwoEventsThenNothing);
  v1::LambdaTriggerType trigger_type;
  trigger_type.set_id("tt");
  trigger_type.set_script_file_id("trigger.lua");
  config.set_id("c1");
  *config.add_lambda_trigger_types() = trigger_type;
  files.make_current(config);
  auto stop = std::make_shared<lua::StopRequest>();
  stop->request("the trigger type's lambdas changed");
  auto ended = run_event_loop::handle(files.config_db, files.paths, lua::periphery::Devices::system(), config,
                                      trigger_type, "trigger.lua", stop);
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(*ended, Change::LambdasChanged);
}

TEST_F(EventLoopTest, EveryEventRunsEachLambdaOfTheTriggerTypeInOrder) {
  add_lambda("first", "{ handler = function(e, c) e.seen = 'first' error('first saw ' .. e.n) end }");
  add_lambda("other", "{ handler = function(e) error('other trigger type') end }", "another");
  add_lambda("second",
             "{ handler = function(e, c) error('second saw ' .. e.n .. ' ' .. e.seen .. ' ' .. c.from_init) end }");
  EXPECT_EQ(run(kTwoEventsThenNothing), "error converting Lua nil to table");
  EXPECT_EQ(lambda_failures(), (std::vector<std::string>{
                                   "runtime error: lambda:1: first saw 1",
                                   "runtime error: lambda:1: second saw 1 first i",
                                   "runtime error: lambda:1: first saw 2",
                                   "runtime error: lambda:1: second saw 2 first i",
                               }));
  EXPECT_TRUE(log.contains(log::Level::Trace, "run_event_loop::handle()"));
}

TEST_F(EventLoopTest, ARunThatReturnsDeliversOneEventAndCannotBeResumed) {
  add_lambda("l", "{ handler = function(e) error('got ' .. e.kind) end }");
  const char* script = "{ init = function() end, run = function(c, p) return {kind = 'returned'} end }";
  EXPECT_EQ(run(script), "cannot resume inactive coroutine");
  EXPECT_EQ(lambda_failures(), std::vector<std::string>{"runtime error: lambda:1: got returned"});
}

TEST_F(EventLoopTest, ResumesHandBackContextAndParamsAndTheLambdasShareState) {
  add_lambda("count", "{ handler = function(e, c) c.count = (c.count or 0) + 1 shared = (shared or 0) + 1 end }");
  add_lambda("report", "{ handler = function(e, c) if c.count == 3 then error(c.count .. ' ' .. shared) end end }");
  const char* script = R"({
    init = function(c, p) p.flag = 'p' end,
    run = function(c, p)
      for i = 1, 3 do
        local c2, p2 = coroutine.yield({})
        assert(c2 == c and p2 == p and p.flag == 'p')
      end
      error('done')
    end,
  })";
  const std::string failure = run(script);
  EXPECT_EQ(first_line(failure), "runtime error: trigger:8: done");
  EXPECT_NE(failure.find("stack traceback:"), std::string::npos) << failure;
  EXPECT_NE(failure.find("trigger:8"), std::string::npos) << failure;
  EXPECT_EQ(lambda_failures(), std::vector<std::string>{"runtime error: lambda:1: 3 3"});
}

TEST_F(EventLoopTest, AFailingLambdaIsLoggedAndTheNextOneStillRuns) {
  add_lambda("cycle", "{ handler = function(e) local t = {} t.t = t return t end }");
  add_lambda("next", "{ handler = function(e) error('next ran') end }");
  run("{ init = function() end, run = function() return {} end }");
  EXPECT_EQ(lambda_failures(),
            (std::vector<std::string>{"runtime error: recursive table detected", "runtime error: lambda:1: next ran"}));
}

// Nothing in the test collects garbage: the loop itself must, or the second lambda
// (and the next resume) would find the state still full of the first one's garbage.
TEST_F(EventLoopTest, ALambdaThatRunsOutOfMemoryLeavesTheStateUsableForTheNext) {
  add_lambda("hog", "{ handler = function(e) local t = {} for i = 1, 1e9 do t[i] = string.rep('x', 64) .. i end end }");
  add_lambda("next", "{ handler = function(e) error('next saw ' .. e.n) end }");
  EXPECT_EQ(run(kTwoEventsThenNothing), "error converting Lua nil to table");
  EXPECT_EQ(lambda_failures(), (std::vector<std::string>{
                                   "memory error: not enough memory",
                                   "runtime error: lambda:1: next saw 1",
                                   "memory error: not enough memory",
                                   "runtime error: lambda:1: next saw 2",
                               }));
}

// A lambda that returns normally leaves finalizers that fail, held in the context;
// the next lambda of the trigger type drops them and makes enough garbage to run
// them, and still runs to its end. Their failures are logged in one line for that
// lambda: their count and the first.
TEST_F(EventLoopTest, FinalizersThatFailFailNoLaterLambda) {
  add_lambda("leaves", "{ handler = function(e, c) c.held = {} for i = 1, 200 do c.held[i] = newproxy(true) "
                       "getmetatable(c.held[i]).__gc = function() error('boom from finalizer ' .. i) end end end }");
  add_lambda("innocent", "{ handler = function(e, c) c.held = nil local t = {} for i = 1, 2e5 do t[i] = {i} end "
                         "error('innocent made ' .. #t) end }");
  run("{ init = function() end, run = function() return {} end }");
  EXPECT_EQ(lambda_failures(), (std::vector<std::string>{"runtime error: lambda:1: innocent made 200000"}));
  std::vector<std::string> finalizers;
  for (const auto& line : test_support::first_lines(log.messages(log::Level::Error))) {
    if (!line.starts_with("Failed running lambda: ")) finalizers.push_back(line);
  }
  ASSERT_EQ(finalizers.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      finalizers[0], std::regex("Failed running 200 finalizers: runtime error: lambda:1: boom from finalizer [0-9]+")))
      << finalizers[0];
}

// After whatever a lambda did to its state (filled it to the cap with small tables,
// also inside a pcall of its own, stopped the collector, left finalizers that fail),
// the next lambda runs on every event. It fails only at the last event, since a
// failure is followed by a collection. A finalizer's failure is logged by the
// collection that runs it, never raised inside the next lambda. Each event fills the
// state to its cap; under emulation, where that costs about ten times its native
// time, each case runs its first 4 events instead of 12.
TEST_F(EventLoopTest, NoLambdaLeavesTheStateUnusableForTheNext) {
  constexpr int kEvents = BRENVO_TESTS_EMULATED ? 4 : 12;
  constexpr const char* kHog = "local hog, i = {}, 0 while true do i = i + 1 hog[i] = {i} end";
  // Held until the hog fails, so they are finalized only after it.
  constexpr const char* kFailingFinalizers =
      "local held = {} for k = 1, 2 do held[k] = newproxy(true) "
      "getmetatable(held[k]).__gc = function() error('finalizer ' .. k) end end ";
  const struct {
    std::vector<std::string> lambdas;  // handler bodies, run before the next lambda
    std::vector<std::string> lines;    // what each event logs
  } cases[] = {
      {{kHog}, {"Failed running lambda: memory error: not enough memory"}},
      {{std::string("pcall(function() ") + kHog + " end) return 'caught'"}, {}},
      {{"collectgarbage('stop')", "local t = {} for i = 1, 2.5e5 do t[i] = {i} end"}, {}},
      {{std::string(kFailingFinalizers) + kHog},
       {"Failed running lambda: memory error: not enough memory",
        "Failed running 2 finalizers: runtime error: lambda:1: finalizer 2"}},
  };
  for (const auto& c : cases) {
    config.clear_lambdas();
    for (std::size_t i = 0; i < c.lambdas.size(); ++i) {
      add_lambda("hog" + std::to_string(i), "{ handler = function(e) " + c.lambdas[i] + " end }");
    }
    add_lambda("next", "{ handler = function(e, c) c.ran = (c.ran or 0) + 1 "
                       "if e.n == " + std::to_string(kEvents) + " then error('next ran ' .. c.ran) end end }");
    const LogCapture captured;
    EXPECT_EQ(run("{ init = function() end, run = function() for n = 1, " + std::to_string(kEvents) +
                  " do coroutine.yield({n = n}) end end }"),
              "error converting Lua nil to table");
    std::vector<std::string> expected;
    for (int n = 1; n <= kEvents; ++n) expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    expected.push_back("Failed running lambda: runtime error: lambda:1: next ran " + std::to_string(kEvents));
    EXPECT_EQ(test_support::first_lines(captured.messages(log::Level::Error)), expected) << c.lambdas[0];
  }
}

// The trigger script hands its own coroutine to the lambdas through the context.
TEST_F(EventLoopTest, ATriggerThatALambdaRanToItsEndCannotBeResumed) {
  add_lambda("finisher", "{ handler = function(e, c) while coroutine.status(c.run) ~= 'dead' do "
                         "coroutine.resume(c.run) end end }");
  for (const char* end : {"", "error('ended inside the lambda')"}) {
    const std::string script = std::string("{ init = function() end, run = function(c) c.run = coroutine.running() "
                                           "for i = 1, 3 do coroutine.yield({}) end ") +
                               end + " end }";
    EXPECT_EQ(run(script), "cannot resume inactive coroutine") << end;
  }
  EXPECT_TRUE(lambda_failures().empty());
}

TEST_F(EventLoopTest, ALongErrorTextIsCutInItsLogLine) {
  add_lambda("long", "{ handler = function(e) error(string.rep('e', 5 * 1024 * 1024)) end }");
  run("{ init = function() end, run = function() return {} end }");
  const auto failures = log.messages(log::Level::Error);
  ASSERT_EQ(failures.size(), 1u);
  const std::string& line = failures[0];
  EXPECT_TRUE(line.starts_with("Failed running lambda: runtime error: lambda:1: eee"));
  EXPECT_LE(line.size(), 65u << 10);
  const auto cut = line.rfind("... (cut, ");
  ASSERT_NE(cut, std::string::npos) << line.substr(line.size() - 100);
  EXPECT_TRUE(line.ends_with(" bytes in all)"));
  EXPECT_GT(std::stoul(line.substr(cut + 10)), 5u << 20);
}

TEST_F(EventLoopTest, EndsOnEveryFailureOutsideTheLambdas) {
  struct Case {
    const char* script;
    const char* failure;
  } cases[] = {
      {"function init() end function run() coroutine.yield({}) end", "error converting Lua nil to table"},
      {"{ run = function() end }", "error converting Lua nil to function"},
      {"{ init = function() end }", "error converting Lua nil to function"},
      {"{ init = function() error('init failed') end, run = function() end }", "runtime error: trigger:1: init failed"},
      {"{ init = function() end, run = function() coroutine.yield(5) end }", "error converting Lua integer to table"},
      {"{ init = function() end, run = function() coroutine.yield(5.5) end }", "error converting Lua number to table"},
      {"{ init = function() end, run = function() coroutine.yield() end }", "error converting Lua nil to table"},
      {"{ init = function() end, run = function() local s = string.rep('x', 2^27) end }",
       "memory error: not enough memory"},
      {"{ init = function() end, run = function() os.exit(0) end }",
       "runtime error: trigger:1: os.exit is not available to scripts"},
      {"{ init = ", "syntax error: trigger:1: unexpected symbol near '{'"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_line(run(c.script)), c.failure) << c.script;
}

TEST_F(EventLoopTest, MissingScriptsEndTheLoop) {
  EXPECT_EQ(run_file("nothing-stored"), "K/V pair does not exist");
  files.add_file_info("not-downloaded", 10);
  EXPECT_EQ(run_file("not-downloaded"), "No such file or directory (os error 2)");

  add_lambda("fine", "{ handler = function(e) error('fine ran') end }");
  auto* lost = config.add_lambdas();
  lost->set_script_file_id("lost.lua");
  lost->set_trigger_type_id("tt");
  EXPECT_EQ(run("{ init = function() end, run = function() while true do coroutine.yield({}) end end }"),
            "K/V pair does not exist");
  EXPECT_EQ(lambda_failures(), std::vector<std::string>{"runtime error: lambda:1: fine ran"});
}

TEST_F(EventLoopTest, LambdaScriptsAreReadAgainForEveryEvent) {
  add_lambda("l", "{ handler = function(e) error('old') end }");
  const char* script = R"({ init = function() end, run = function()
      coroutine.yield({})
      local f = io.open(PATH, 'w') f:write(NEW) f:close()
      coroutine.yield({})
    end })";
  const std::string replacement = "{ handler = function(e) error('new') end }";
  ASSERT_EQ(replacement.size(), std::string("{ handler = function(e) error('old') end }").size());
  std::string trigger = std::string("PATH = '") + (files.paths.download_dir / "l.lua").string() + "' NEW = [[" +
                        replacement + "]] return " + script;
  EXPECT_EQ(run(trigger), "error converting Lua nil to table");
  EXPECT_EQ(lambda_failures(),
            (std::vector<std::string>{"runtime error: lambda:1: old", "runtime error: lambda:1: new"}));
}

TEST_F(EventLoopTest, WithNoLambdaEventsAreTakenAndDropped) {
  EXPECT_EQ(run("{ init = function() end, run = function() for i = 1, 100 do coroutine.yield({}) end end }"),
            "error converting Lua nil to table");
  EXPECT_TRUE(lambda_failures().empty());
}

}  // namespace
}  // namespace brenvo_agent::controller::lambda
