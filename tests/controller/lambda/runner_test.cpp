/*
 * Tests running one lambda script in a state made by new_lambda_state. The fixture's run() passes
 * a JSON event and an empty context to run_lambda, then reduces the outcome to the handler's
 * result as JSON text or the first line of the error. Cases cover how a handler's return becomes
 * JSON, each way a script can fail, refusal of an over-deep event, bytecode chunks, and
 * run_lambda_lua handing the handler tables already on the stack. A separate test checks that LEDs
 * are read under a given sys root.
 */
#include "controller/lambda/runner.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "controller/lambda/lambda_state.hpp"
#include "support/lua_script.hpp"
#include "support/temp_dir.hpp"

namespace brenvo_agent::controller::lambda {
namespace {

using nlohmann::json;
using test_support::first_line;

// One state serves every run in a test, so globals a script sets carry into later runs; the
// failure and depth tests rely on that.
class RunnerTest : public testing::Test {
 protected:
  // The handler's result as JSON text, or the first line of the error.
  std::string run(const std::string& script, const json& event = json::object()) {
    // run_lambda must leave the stack as it found it, whether it succeeds or fails; a leak would
    // pile up across the loop of cases.
    const int top = lua_gettop(L);
    auto result = run_lambda(L, script, event, json::object());
    EXPECT_EQ(lua_gettop(L), top) << script;
    return result ? result->dump() : first_line(result.error().text);
  }

  // Members initialise in declaration order, so state exists before L takes its raw pointer.
  lua::State state = std::move(new_lambda_state(lua::periphery::Devices::system()).value());
  lua_State* L = state.get();
};

struct Case {
  const char* script;
  const char* event;
  const char* result;
};

TEST_F(RunnerTest, ReturnsTheHandlersFirstResultAsJson) {
  // The first result is the only one kept (2.0 and 'ignored' give 2). A table with both array and
  // hash parts keeps only its array part. NaN and a missing return both give null. A JSON null
  // reaches Lua as a userdata that does not compare equal to nil.
  const Case cases[] = {
      {"{ handler = function(e, c) return {1, 2, 3} end }", "{}", "[1,2,3]"},
      {"{ handler = function(e, c) return {'a', x = 1} end }", "{}", "[\"a\"]"},
      {"{ handler = function(e, c) return {} end }", "{}", "{}"},
      {"{ handler = function(e, c) return e end }", "[]", "[]"},
      {"{ handler = function(e, c) return e end }", "{\"a\":null}", "{\"a\":null}"},
      {"{ handler = function(e, c) return type(e.a) .. ' ' .. tostring(e.a == nil) end }", "{\"a\":null}",
       "\"userdata false\""},
      {"{ handler = function(e, c) return getmetatable(e) end }", "[1,2]", "false"},
      {"{ handler = function(e, c) return 2.0, 'ignored' end }", "{}", "2"},
      {"{ handler = function(e, c) return 0/0 end }", "{}", "null"},
      {"{ handler = function(e, c) return '\\255' end }", "{}", "[255]"},
      {"{ handler = function(e, c) end }", "{}", "null"},
      {"{ handler = function(e, c) return next(c) == nil end }", "{}", "true"},
      {"local M = {}\nfunction M.handler(e) return e.n + 1 end\nreturn M", "{\"n\":41}", "42"},
      {"return { handler = function(e) return require('crc16').compute('123456789') end }", "{}", "12739"},
      {"return { handler = function(e) return type(require('socket').gettime()) end }", "{}", "\"number\""},
      {"return { handler = function(e) return type(require('periphery').GPIO) end }", "{}", "\"table\""},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.script, json::parse(c.event)), c.result) << c.script;
}

TEST_F(RunnerTest, ReportsEachWayALambdaCanFail) {
  // Failures split into kinds: a chunk that yields no table, a handler that is no function,
  // unserialisable results, raised errors, memory and syntax errors.
  const Case cases[] = {
      {"x = 1", "{}", "error converting Lua nil to table"},
      {"return 5", "{}", "error converting Lua integer to table"},
      {"{ handle = function() end }", "{}", "error converting Lua nil to function"},
      {"{ handler = 'x' }", "{}", "error converting Lua string to function"},
      {"handler = function() return 1 end return {}", "{}", "error converting Lua nil to function"},
      {"{ handler = function() return print end }", "{}", "runtime error: cannot serialize <function>"},
      {"{ handler = function() local t = {} t[1] = t return t end }", "{}", "runtime error: recursive table detected"},
      {"{ handler = function() error('boom') end }", "{}", "runtime error: lambda:1: boom"},
      {"{ handler = function() os.exit(1) end }", "{}", "runtime error: lambda:1: os.exit is not available to scripts"},
      {"{ handler = function() return string.rep('x', 128 * 1024 * 1024) end }", "{}",
       "memory error: not enough memory"},
      {"{ handler = function() require('periphery.LED')() end }", "{}", "LED needs a name: LED(name)"},
      {"return {", "{}", "syntax error: lambda:1: unexpected symbol near '<eof>'"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.script, json::parse(c.event)), c.result) << c.script;
  // The state is still usable after every kind of failure above.
  EXPECT_EQ(run("{ handler = function() return 'still usable' end }"), "\"still usable\"");
}

TEST_F(RunnerTest, AnEventNestedTooDeeplyIsRefusedBeforeTheScriptRuns) {
  json event = 1;
  // 128 arrays wrapped around 1 go past the conversion's recursion limit.
  for (int i = 0; i < 128; ++i) event = json::array({std::move(event)});
  EXPECT_EQ(run("{ handler = function(e) ran = true end }", event),
            "error converting array to Lua table (recursion limit exceeded)");
  // The global stays nil, so the handler never ran.
  lua_getglobal(L, "ran");
  EXPECT_TRUE(lua_isnil(L, -1));
  lua_pop(L, 1);
}

TEST_F(RunnerTest, RunsBytecodeChunks) {
  ASSERT_TRUE(
      lua::exec(L, "bytes = string.dump(function() return { handler = function(e) return e.x * 2 end } end)", "=test"));
  lua_getglobal(L, "bytes");
  size_t size = 0;
  // The length is read along with the text because a bytecode dump may hold zero bytes.
  const char* raw = lua_tolstring(L, -1, &size);
  const std::string bytecode(raw, size);
  lua_pop(L, 1);
  ASSERT_TRUE(bytecode.starts_with("\x1bLJ"));
  // The dumped chunk goes in as script text; e.x = 21 doubles to 42.
  EXPECT_EQ(run(bytecode, json::parse(R"({"x":21})")), "42");
}

TEST_F(RunnerTest, TheHandlerGetsTheVeryTablesItIsGiven) {
  ASSERT_TRUE(lua::exec(L, "event, context = {n = 1}, {seen = 0}", "=test"));
  lua_getglobal(L, "event");
  lua_getglobal(L, "context");
  const std::string script = "{ handler = function(e, c) e.n = e.n + 1 c.seen = c.seen + 1 return e.n end }";
  // -2 and -1 are the event and context tables pushed above. Both calls get the same tables, so
  // changes add up: e.n goes 1→2→3 and seen goes 0→2, and the global context shows that after the
  // pop.
  EXPECT_EQ(run_lambda_lua(L, script, -2, -1).value(), 2);
  EXPECT_EQ(run_lambda_lua(L, script, -2, -1).value(), 3);
  lua_pop(L, 2);
  EXPECT_EQ(test_support::eval(L, "return context.seen"), "2");
}

// A lambda's LEDs are those of the machine the agent was given, not a fixed path.
TEST(LambdaState, LedsLiveUnderTheGivenSysRoot) {
  test_support::TempDir sys;
  const auto led = sys.path() / "class" / "leds" / "status";
  std::filesystem::create_directories(led);
  std::ofstream(led / "max_brightness") << "7\n";
  std::ofstream(led / "brightness") << "3\n";
  platform::Paths paths;
  // LED('status') then reads class/leds/status/max_brightness and brightness under this directory,
  // which give 7 and 3.
  paths.sys = sys.path();
  auto state = new_lambda_state(lua::periphery::Devices::on(std::make_shared<platform::LinuxDeviceIo>(), paths));
  ASSERT_TRUE(state);
  EXPECT_EQ(test_support::eval(state->get(), "local l = require('periphery').LED('status') "
                                             "return l.max_brightness .. ' ' .. l.brightness"),
            "7 3");
}

}  // namespace
}  // namespace brenvo_agent::controller::lambda
