// The driver script on its own, with a serial port played by a Lua table: what each
// function reads and writes, call by call.
#include <gtest/gtest.h>

#include "blade_fixture.hpp"
#include "hardware/script_host.hpp"

namespace brenvo_agent::hardware::bitscope {
namespace {

using test_support::eval;

// fake_serial(reads) answers each read with the next entry of `reads` ('' once they
// run out, as a time-out does) and keeps every write and every read's time-out.
// chars(text) splits a text into one-character reads.
constexpr const char* kFakeSerial = R"(
local assert = assert
function fake_serial(reads)
  local s = {writes = {}, timeouts = {}, reads = 0}
  function s:read(length, timeout)
    assert(length == 1)
    self.reads = self.reads + 1
    self.timeouts[#self.timeouts + 1] = timeout
    return reads[self.reads] or ''
  end
  function s:write(data)
    self.writes[#self.writes + 1] = data
    return #data
  end
  return s
end
function chars(text)
  local list = {}
  for c in text:gmatch('.') do list[#list + 1] = c end
  return list
end
)";

class BladeScriptTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(load_script_module(L, kModuleName, script()));
    // The module table, reachable from the test's snippets as M.
    lua_getfield(L, LUA_REGISTRYINDEX, std::string(kModuleName).c_str());
    lua_setglobal(L, "M");
    ASSERT_TRUE(lua::exec(L, kFakeSerial, "=fake"));
  }

  std::string run(const std::string& code) {
    auto result = eval(L, code);
    return result ? *result : failure_line(result.error());
  }

  lua::State state = std::move(new_script_state(lua::periphery::Devices::system()).value());
  lua_State* L = state.get();
};

TEST_F(BladeScriptTest, ReadlineReadsAtMostOneMoreThanTheLimit) {
  const struct {
    const char* reads;
    int max;
    const char* expected;  // line|reads made
  } cases[] = {
      {"chars('ab\\n')", 14, "ab|3"},
      {"{}", 4, "|5"},                                // nothing comes: five time-outs
      {"{'', 'a', '', '\\n'}", 14, "a|4"},            // a time-out adds nothing and goes on
      {"chars('0123456789\\n')", 4, "01234|5"},       // the rest stays unread
      {"chars('\\n')", 1000, "|1"},
      {"{'x', 'y'}", 0, "x|1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reads);
    EXPECT_EQ(run(std::string("local s = fake_serial(") + c.reads + ") local line = readline(s, " +
                  std::to_string(c.max) + ", 7) "
                  "for _, t in ipairs(s.timeouts) do assert(t == 7) end "
                  "return line .. '|' .. s.reads"),
              c.expected);
  }
}

TEST_F(BladeScriptTest, ParseStatusLine) {
  const struct {
    const char* line;
    const char* expected;
  } cases[] = {
      {"01 00 01 00 3f", "1 0 1 0 63"},
      {"\\t1  2\\n3 4 ff ", "1 2 3 4 255"},
      {"zz 00 01 00 3f", "nil 0 1 0 63"},
      {"01 00 01 00", kAssertionFailed},
      {"1 2 3 4 5 6", kAssertionFailed},
      {"", kAssertionFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(run(std::string("local a, b, c, d, e = parse_status_line('") + c.line +
                  "') return table.concat({tostring(a), tostring(b), tostring(c), tostring(d), tostring(e)}, ' ')"),
              c.expected);
  }
}

// Each character is written alone and its echo read before the next; a wrong echo
// ends the command there.
TEST_F(BladeScriptTest, WriteCommandWaitsForEachEcho) {
  EXPECT_EQ(run("s = fake_serial(chars('[ 5')) write_command(s, '[ 5]{', 3)"), kAssertionFailed);
  EXPECT_EQ(run("return table.concat(s.writes, ',') .. '|' .. s.reads"), "[, ,5,]|4");
  EXPECT_EQ(run("s = fake_serial(chars('[1a]{#\\nline\\n}')) "
                "return perform_remote_command(s, 26, '#', 3) .. '|' .. table.concat(s.writes)"),
            "line|[1a]{#}");
}

TEST_F(BladeScriptTest, StatusIsOneWriteAndItsEchoes) {
  EXPECT_EQ(run("local s = fake_serial(chars('=\\n01 00 01 00 3f\\n')) "
                "local id, ms, pwr, cur, fan = M.get_status({serial = s, timeoutMillis = 9}) "
                "return table.concat(s.writes, ',') .. '|' .. s.reads .. '|' .. fan"),
            "=|17|63");
}

// What the driver's functions call was taken when the script was loaded: globals and
// library fields assigned later in its state change nothing.
TEST_F(BladeScriptTest, FunctionsKeepWhatTheScriptTookWhenItWasLoaded) {
  ASSERT_TRUE(lua::exec(L, R"(
    status = fake_serial(chars('=\n01 00 01 00 3f\n'))
    remote = fake_serial(chars('[1a]{#\nline\n}'))
    local lib = string
    assert, type, tonumber, require, string = 'junk', 'junk', 'junk', 'junk', 'junk'
    readline, write_command, parse_status_line, perform_remote_command = 'junk', 'junk', 'junk', 'junk'
    lib.sub, lib.gmatch, lib.format = 'junk', 'junk', 'junk')",
                        "=junk"));
  EXPECT_EQ(run("local id, ms, pwr, cur, fan = M.get_status({serial = status, timeoutMillis = 9}) return fan"), "63");
  EXPECT_EQ(run("return M.get_remote_uuid({serial = remote, timeoutMillis = 9}, 26)"), "line");
}

// The key goes out one character per write and no echo is read.
TEST_F(BladeScriptTest, UnlockWritesTheKeyACharacterAtATime) {
  const struct {
    const char* key;
    const char* expected;
  } cases[] = {
      {"PaxRivol", "P,a,x,R,i,v,o,l|0"},
      {"", "|0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(run(std::string("local s = fake_serial({}) M.unlock({serial = s, timeoutMillis = 9}, '") + c.key +
                  "') return table.concat(s.writes, ',') .. '|' .. s.reads"),
              c.expected);
  }
}

// The host passes only numbers and booleans; the script checks them all the same,
// before anything is written.
TEST_F(BladeScriptTest, ArgumentsOfTheWrongTypeFailBeforeAnyWrite) {
  for (const char* call : {"M.get_meter(context, '0')", "M.get_remote_uuid(context, '5')",
                           "M.set_remote_power(context, '5', true)", "M.set_remote_power(context, 5, 1)"}) {
    SCOPED_TRACE(call);
    EXPECT_EQ(run(std::string("context = {serial = fake_serial({}), timeoutMillis = 9} ") + call), kAssertionFailed);
    EXPECT_EQ(run("return #context.serial.writes"), "0");
  }
}

// init opens the port with the two-argument form and keeps the time-out, 50 ms unless
// one is given.
TEST_F(BladeScriptTest, InitOpensThePortAndKeepsTheTimeOut) {
  ASSERT_TRUE(lua::exec(L,
                        "package.loaded['periphery.Serial'] = setmetatable({}, {__call = function(_, ...) "
                        "return {args = {...}, count = select('#', ...)} end})",
                        "=stub"));
  const struct {
    const char* extra;
    const char* expected;
  } cases[] = {
      {"", "/dev/serial0 115200 2 50"},
      {", timeoutMillis = false", "/dev/serial0 115200 2 50"},
      {", timeoutMillis = 7", "/dev/serial0 115200 2 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    EXPECT_EQ(run(std::string("local context = {} "
                              "M.init(context, {device = '/dev/serial0', baudrate = 115200") +
                  c.extra +
                  "}) local s = context.serial "
                  "return table.concat({s.args[1], s.args[2], s.count, context.timeoutMillis}, ' ')"),
              c.expected);
  }
}

}  // namespace
}  // namespace brenvo_agent::hardware::bitscope
