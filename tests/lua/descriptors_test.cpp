#include "lua/descriptors.hpp"

#include <gtest/gtest.h>

#include <fstream>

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

}  // namespace
}  // namespace brenvo_agent::lua
