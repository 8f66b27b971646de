#include "lua/descriptors.hpp"

#include <gtest/gtest.h>

#include <pty.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "lua/periphery/periphery.hpp"
#include "lua/state.hpp"
#include "support/fake_gpio_chip.hpp"
#include "support/lua_script.hpp"
#include "support/open_descriptors.hpp"
#include "support/temp_dir.hpp"

namespace brenvo_agent::lua {
namespace {

using test_support::error_of;
using test_support::eval;

// One state holds at most 256 descriptors; the process's other users keep theirs.
class DescriptorsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir / "f") << "line\n";
    ASSERT_TRUE(periphery::preload(L, periphery::Devices{chip}));
    ASSERT_EQ(eval(L, "name = '" + dir / "f" + "' held = {} "
                      "function hold(n) for i = 1, n do local f = io.open(name) if not f then break end "
                      "held[#held + 1] = f end return #held end return 'ok'"),
              "ok");
  }

  test_support::TempDir dir;
  std::shared_ptr<test_support::FakeGpioChip> chip = std::make_shared<test_support::FakeGpioChip>("/dev/gpio0", 32);
  State state = std::move(State::open().value());
  lua_State* L = state.get();
};

TEST_F(DescriptorsTest, OpeningPastTheBoundFailsAndClosingMakesRoomAgain) {
  const std::size_t before = test_support::open_descriptors();
  EXPECT_EQ(eval(L, "return hold(256)"), "256");
  EXPECT_EQ(eval(L, "return select('#', io.open(name)) .. ' ' .. select(2, io.open(name)) .. ' ' .. "
                    "select(3, io.open(name))"),
            "3 too many open descriptors in this script (at most 256) 24");
  EXPECT_EQ(test_support::open_descriptors(), before + 256);
  const std::string bound = std::string("runtime error: test:1: ") + kDescriptorBoundText;
  const struct {
    const char* code;
    std::string text;
  } refused[] = {
      {"io.lines(name)", bound},
      {"io.input(name)", bound},
      {"io.output(name)", bound},
      {"assert(io.popen('true'))", bound},
      {"assert(io.tmpfile())", bound},
      {"GPIO = require('periphery.GPIO') GPIO('/dev/gpio0', 12, 'out')",
       std::string("runtime error: ") + kDescriptorBoundText},
      {"require('periphery.Serial')('/dev/null', 9600)", std::string("runtime error: ") + kDescriptorBoundText},
  };
  for (const auto& c : refused) EXPECT_EQ(error_of(L, c.code), c.text) << c.code;
  EXPECT_EQ(test_support::open_descriptors(), before + 256);
  EXPECT_EQ(eval(L, "return held[256]:read('*l')"), "line");  // what is open stays usable
  EXPECT_EQ(eval(L, "return select(2, pcall(function() io.open() end))"),
            "test:1: bad argument #1 to 'open' (string expected, got no value)");

  EXPECT_EQ(eval(L, "held[1]:close() held[2] = nil collectgarbage() collectgarbage() "
                    "local f = assert(io.open(name)) local g = assert(io.open(name)) held[1], held[2] = f, g "
                    "return (io.open(name))"),
            "nil");
}

// Every way of opening counts, until what it opened is closed (io.lines closes at
// its end) or collected; a GPIO object holds its chip.
TEST_F(DescriptorsTest, EveryOpeningFunctionAndDeviceCounts) {
  const struct {
    const char* code;
    const char* held;
  } cases[] = {
      {"keep = io.lines(name)", "255"},
      {"keep = io.lines(name) keep() keep()", "256"},
      {"keep = io.tmpfile()", "255"},
      {"keep = io.popen('true')", "255"},
      {"keep = io.output(name .. '.out') io.output(io.stdout)", "255"},
      {"keep = require('periphery.GPIO')('/dev/gpio0', 12, 'out')", "255"},
      {"keep = io.open(name) keep:close()", "256"},
      {"keep = io.open(name) io.close(keep)", "256"},
      {"keep = nil collectgarbage() collectgarbage()", "256"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(eval(L, c.code)) << c.code;
    EXPECT_EQ(eval(L, "local n = hold(300) for i = #held, 1, -1 do held[i]:close() held[i] = nil end return n"),
              c.held)
        << c.code;
    ASSERT_TRUE(eval(L, "if io.type(keep) == 'file' then keep:close() end keep = nil collectgarbage()"));
  }
}

// A script that opens and drops what it opened, as a trigger reading a sysfs value
// every tick does, never meets the bound: at the bound the state is collected and
// counted again before anything is refused, also with the collector stopped.
TEST_F(DescriptorsTest, FilesAndDevicesDroppedWithoutClosingDoNotFillTheBound) {
  const std::size_t before = test_support::open_descriptors();
  const char* cases[] = {
      "for i = 1, 2000 do local l = io.open(name):read('*l') end",
      "for i = 1, 2000 do local l = io.lines(name)() end",
      "for i = 1, 2000 do io.tmpfile():write('x') end",
      "for i = 1, 2000 do require('periphery.GPIO')('/dev/gpio0', 12, 'out') end",
      "for i = 1, 2000 do local f = io.open(name) f = nil if i % 300 == 0 then hold(1) end end",
  };
  for (const std::string code : cases) {
    for (const std::string start : {"", "collectgarbage('stop') "}) {
      EXPECT_EQ(eval(L, start + code + " return 'done'"), "done") << start << code;
      EXPECT_LE(test_support::open_descriptors(), before + 256) << start << code;
      ASSERT_TRUE(eval(L, "for i = #held, 1, -1 do held[i]:close() held[i] = nil end collectgarbage('restart') "
                          "collectgarbage()"));
    }
  }
  EXPECT_EQ(chip->open_count(), 0u);
}

// An io.lines iterator keeps its file and each format: past what it can keep, the
// call fails before the file is opened.
TEST_F(DescriptorsTest, LinesWithMoreFormatsThanTheIteratorKeepsOpensNothing) {
  const auto formats = [](int count) {
    std::string list;
    for (int i = 0; i < count; ++i) list += ", '*l'";
    return list;
  };
  const std::size_t before = test_support::open_descriptors();
  EXPECT_EQ(eval(L, "local n = 0 for l in io.lines(name" + formats(59) + ") do n = n + 1 end collectgarbage() return n"), "1");
  ASSERT_TRUE(eval(L, "function lines() local it = io.lines(name" + formats(60) + ") return it end"));
  EXPECT_EQ(eval(L, R"(
    collectgarbage('stop')
    local failed = 0
    for i = 1, 3000 do
      if not pcall(lines) then failed = failed + 1 end
    end
    return failed .. ' ' .. select(2, pcall(lines)))"),
            "3000 test:1: too many results to unpack");
  EXPECT_EQ(test_support::open_descriptors(), before);
  EXPECT_EQ(eval(L, "collectgarbage('restart') return hold(300)"), "256");
}

// The bound does not rest on anything a script can change: with `error` silenced,
// `type` or `select` replaced, each opening function still opens (a global named
// like a library function is a careless script's, not a broken state) and still
// stops at the bound.
TEST(ReplacedGlobals, EveryOpeningStillWorksAndStopsAtTheBound) {
  test_support::TempDir dir;
  std::ofstream(dir / "f") << "line\n";
  const char* assignments[] = {
      "error = function() end",
      "type = 'temperature'",
      "type = function() return 'string' end",
      "type = function() return 'x' end",
      "select = 'x'",
      "select = function() return 0 end",
  };
  const char* openers[] = {"io.open, name", "io.lines, name", "io.input, name", "io.output, name .. '.out'"};
  const std::size_t before = test_support::open_descriptors();
  for (const std::string assignment : assignments) {
    for (const std::string opener : openers) {
      State state = std::move(State::open().value());
      EXPECT_EQ(eval(state.get(), "name = '" + dir / "f" + "' " + assignment + R"(
        kept = {}
        for i = 1, 300 do
          local ok, f = pcall()" + opener + R"()
          if not ok or not f then break end
          kept[#kept + 1] = f
        end
        return #kept)"),
                "256")
          << assignment << "; " << opener;
      EXPECT_EQ(test_support::open_descriptors(), before + 256) << assignment << "; " << opener;
    }
  }
  EXPECT_EQ(test_support::open_descriptors(), before);
}

// A file opened in a state too full to remember it is closed again: it cannot stay
// open uncounted. The state is filled to within a little of its cap, a different
// little each round, and files are opened until nothing more fits. The script keeps
// the count in a global made beforehand, so reading it allocates nothing.
TEST(FullState, AFileTheStateCannotRememberIsClosedAgain) {
  test_support::TempDir dir;
  std::ofstream(dir / "f") << "line\n";
  const std::size_t before = test_support::open_descriptors();
  for (int left = 64; left <= 4096; left += 64) {
    State state = std::move(State::open(std::size_t{1} << 20).value());
    lua_State* L = state.get();
    // Calls are refused on entry once a state holds more than its cap, so a script
    // reaches its allocator's limit only where that check does not stand: in code
    // LuaJIT runs with its hooks off. The hook is taken off here to reach that case
    // directly.
    lua_sethook(L, nullptr, 0, 0);
    ASSERT_TRUE(exec(L, "collectgarbage('stop') held = 0 name, left = '" + dir / "f" + "', " +
                            std::to_string(left) + R"(
      local fill, files, k = {}, {}, 0
      for i = 1, 4096 do fill[i], files[i] = false, false end
      local function grab(size) fill[k + 1] = string.rep('x', size - 8) .. string.format('%8d', k) k = k + 1 end
      local function open() local f = io.open(name) if f then held = held + 1 files[held] = f end end
      local size = 2^19
      while size >= left do if not pcall(grab, size) then size = size / 2 end end
      while pcall(open) do end)",
                     "=fill"))
        << left;
    lua_getglobal(L, "held");
    const auto held = static_cast<std::size_t>(lua_tonumber(L, -1));
    lua_pop(L, 1);
    EXPECT_EQ(test_support::open_descriptors(), before + held) << left;
  }
}

// Pushes each string it is called with onto the vector that is its upvalue; it
// reports what finalizers saw while the state closed.
int report(lua_State* L) {
  static_cast<std::vector<std::string>*>(lua_touserdata(L, lua_upvalueindex(1)))->emplace_back(lua_tostring(L, 1));
  return 0;
}

// A closing state runs no script finalizer: not that of an object still alive, nor
// one that such a finalizer would set; so nothing opens while the state's records
// are released, and every descriptor the script held is closed.
TEST(ClosingState, RunsNoScriptFinalizer) {
  test_support::TempDir dir;
  std::ofstream(dir / "f") << "line\n";
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string pty = ::ttyname(slave);
  std::vector<std::string> seen;
  const std::size_t before = test_support::open_descriptors();
  {
    auto chip = std::make_shared<test_support::FakeGpioChip>("/dev/gpio0", 32);
    State state = std::move(State::open().value());
    lua_State* L = state.get();
    ASSERT_TRUE(periphery::preload(L, periphery::Devices{chip}));
    lua_pushlightuserdata(L, &seen);
    lua_pushcclosure(L, report, 1);
    lua_setglobal(L, "report");
    ASSERT_EQ(eval(L, "name, pty = '" + dir / "f" + "', '" + pty + R"('
      local GPIO, Serial = require('periphery.GPIO'), require('periphery.Serial')
      local attempts = {
        {'io.open', function() return assert(io.open(name)) end},
        {'io.lines', function() return io.lines(name) end},
        {'io.tmpfile', function() return assert(io.tmpfile()) end},
        {'GPIO', function() return GPIO('/dev/gpio0', 12, 'out') end},
        {'Serial', function() return Serial(pty, 9600) end},
      }
      local function late()
        for _, attempt in ipairs(attempts) do
          local ok, got = pcall(attempt[2])
          report(attempt[1] .. ': ' .. (ok and 'opened' or tostring(got):match('^%C*')))
        end
      end
      keep = newproxy(true)
      getmetatable(keep).__gc = function() getmetatable(newproxy(true)).__gc = late end
      return 'ok')"),
              "ok");
  }
  ::close(master);
  ::close(slave);
  EXPECT_EQ(seen, std::vector<std::string>{});
  EXPECT_EQ(test_support::open_descriptors(), before - 2);
}

}  // namespace
}  // namespace brenvo_agent::lua
