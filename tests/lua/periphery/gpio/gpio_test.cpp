#include <gtest/gtest.h>

#include <linux/gpio.h>

#include <memory>

#include "lua/periphery/periphery.hpp"
#include "lua/state.hpp"
#include "support/fake_gpio_chip.hpp"
#include "support/lua_script.hpp"
#include "support/unemulated_ioctl.hpp"

namespace brenvo_agent::lua::periphery {
namespace {

using test_support::error_of;
using test_support::eval;
using Log = std::vector<std::string>;

// The exact log entry for requesting the fixture's line as an output: offset 12, flags 2 as 'out'
// gives, default value 0.
constexpr const char* kRequestOut = "request lines=1 offset=12 flags=2 default=0 consumer=periphery:read()";

// Members are built in declaration order, so `state` must stay above `L`, which reads it.
class GpioTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(preload(L, Devices{chip}));
    ASSERT_TRUE(exec(L, "GPIO = require('periphery.GPIO') gpio = GPIO('/dev/gpio0', 12, 'out')", "=setup"));
    // Without this the setup's own chip requests would open every test's log.
    chip->log.clear();
  }
  std::shared_ptr<test_support::FakeGpioChip> chip = std::make_shared<test_support::FakeGpioChip>("/dev/gpio0", 54);
  State state = std::move(State::open().value());
  lua_State* L = state.get();
};

// A write returns no values and holds the line only for that call: request, set, release.
TEST_F(GpioTest, EachWriteRequestsTheLineAndReleasesIt) {
  ASSERT_EQ(eval(L, "return select('#', gpio:write(true))"), "0");
  EXPECT_EQ(chip->log, (Log{kRequestOut, "set 1", "release line"}));
  EXPECT_EQ(chip->line_value, 1);
  const struct {
    const char* argument;
    int value;
  } cases[] = {{"0", 1}, {"''", 1}, {"", 0}, {"nil", 0}, {"false", 0}};
  for (const auto& c : cases) {
    ASSERT_TRUE(eval(L, std::string("gpio:write(") + c.argument + ")")) << c.argument;
    EXPECT_EQ(chip->line_value, c.value) << c.argument;
  }
}

// Each read makes three log entries in this order: the request with the direction's flags, a get,
// then a release.
TEST_F(GpioTest, DirectionsGiveTheRequestFlags) {
  const struct {
    const char* direction;
    const char* flags;
  } cases[] = {{"in", "flags=1"}, {"out", "flags=2"}, {"high", "flags=2"}, {"low", "flags=6"}};
  for (const auto& c : cases) {
    chip->log.clear();
    ASSERT_TRUE(eval(L, std::string("gpio.direction = '") + c.direction + "' return gpio:read()"));
    EXPECT_NE(chip->log.at(0).find(c.flags), std::string::npos) << c.direction << ": " << chip->log.at(0);
    EXPECT_EQ(chip->log.at(1), "get");
    EXPECT_EQ(chip->log.at(2), "release line");
  }
  // Reading an output drives it to 0 first, as the request's default.
  chip->line_value = 1;
  EXPECT_EQ(eval(L, "gpio.direction = 'out' return gpio:read()"), "false");
}

// Any string is stored and read back unchanged. It is checked only when a read or write needs its
// flags, and it fails there before the chip gets any request.
TEST_F(GpioTest, InvalidDirectionsFailAtUseNotWhenStored) {
  for (const char* direction : {"IN", " out", "sideways"}) {
    chip->log.clear();
    ASSERT_TRUE(eval(L, std::string("gpio.direction = '") + direction + "'"));
    EXPECT_EQ(eval(L, "return gpio.direction"), direction);
    EXPECT_EQ(error_of(L, "gpio:read()"), "runtime error: Invalid direction; use one of [in,out,low,high]");
    EXPECT_EQ(error_of(L, "gpio:write(true)"), "runtime error: Invalid direction; use one of [in,out,low,high]");
    EXPECT_TRUE(chip->log.empty());
  }
}

// Writing to an input line fails with EPERM, and the line is still released. `errno_for` picks
// which request fails and with which errno. Through all of this the chip stays open only once.
TEST_F(GpioTest, IoctlFailuresNameTheirRequest) {
  ASSERT_TRUE(exec(L, "gpio.direction = 'in'", "=in"));
  EXPECT_EQ(error_of(L, "gpio:write(1)"),
            "runtime error: Ioctl to set line value failed: EPERM: Operation not permitted");
  EXPECT_EQ(chip->log.back(), "release line");
  chip->errno_for["request"] = EBUSY;
  EXPECT_EQ(error_of(L, "gpio:read()"),
            "runtime error: Ioctl to get line handle failed: EBUSY: Device or resource busy");
  chip->errno_for = {{"get", EIO}};
  EXPECT_EQ(error_of(L, "gpio:read()"), "runtime error: Ioctl to get line value failed: EIO: Input/output error");
  EXPECT_EQ(chip->open_count(), 1u);
}

// A throw from the chip during a get reaches the script as a runtime error. After it, reads and
// writes find the line's lock poisoned even once the chip works again, while plain fields such as
// edge and direction still work.
TEST_F(GpioTest, ThrowingChipPoisonsTheLineButNotTheOtherFields) {
  chip->throw_on_get = true;
  EXPECT_EQ(error_of(L, "gpio:read()"), "runtime error: chip driver crashed");
  EXPECT_EQ(chip->open_count(), 1u);  // the handle was released on the way out
  chip->throw_on_get = false;
  EXPECT_EQ(error_of(L, "gpio:read()"), "runtime error: poisoned lock: another task failed inside");
  EXPECT_EQ(error_of(L, "gpio:write(1)"), "runtime error: poisoned lock: another task failed inside");
  EXPECT_EQ(eval(L, "gpio.edge = 'both' return gpio.edge .. gpio.direction"), "bothout");
}

// Fields start empty and not inverted.
TEST_F(GpioTest, FieldsAndTheirSetters) {
  EXPECT_EQ(
      eval(L, "return '[' .. gpio.bias .. gpio.drive .. gpio.edge .. gpio.label .. ']' .. tostring(gpio.inverted)"),
      "[]false");
  EXPECT_EQ(eval(L, "return gpio.line .. ' ' .. gpio.chip_name .. ' ' .. gpio.chip_label"),
            "12 gpiochip0 pinctrl-bcm2711");
  // `inverted` takes Lua truth: 0 gives true and nil gives false.
  EXPECT_EQ(eval(L,
                 "gpio.inverted = 0 local a = gpio.inverted gpio.inverted = nil return tostring(a) .. "
                 "tostring(gpio.inverted)"),
            "truefalse");
  // A number is kept as its text, so 5 reads back as "5".
  EXPECT_EQ(eval(L, "gpio.edge = 5 return gpio.edge"), "5");
  const struct {
    const char* code;
    const char* text;
  } cases[] = {
      {"gpio.edge = {}",
       "bad argument #2 to `Gpio.edge`: error converting Lua table to String (expected string or number)"},
      {"gpio.bias = '\\255'",
       "bad argument #2 to `Gpio.bias`: error converting Lua string to &str "
       "(invalid utf-8 sequence of 1 bytes from index 0)"},
      {"gpio.line = 3", "attempt to set an unknown field 'line'"},
      {"gpio.chip_name = 'x'", "attempt to set an unknown field 'chip_name'"},
      {"gpio.x = 1", "attempt to set an unknown field 'x'"},
      {"return gpio.fd", "runtime error: NIY"},
      {"return gpio.chip_fd", "runtime error: NIY"},
      {"return gpio.name", "runtime error: NIY"},
      {"gpio:close(1, 2)", "runtime error: NIY"},
      {"gpio:poll()", "runtime error: NIY"},
  };
  // Each failing assignment leaves the field as it was, and the object still reads and writes
  // afterwards.
  for (const auto& c : cases) EXPECT_EQ(error_of(L, c.code), c.text) << c.code;
  EXPECT_EQ(eval(L, "return gpio.edge"), "5");
  EXPECT_EQ(eval(L, "gpio:write(true) return gpio:read() ~= nil"), "true");
}

// Offset '12' may be given as a string.
TEST_F(GpioTest, TableFormReadsItsKeysInOrder) {
  EXPECT_EQ(eval(L,
                 "local g = GPIO{path = '/dev/gpio0', line = '12', direction = 'in', bias = 'pull-up', "
                 "drive = 'open-drain', edge = 'rising', inverted = 0, label = 'button'} "
                 "return g.bias .. ' ' .. g.drive .. ' ' .. g.edge .. ' ' .. tostring(g.inverted) .. ' ' .. g.label"),
            "pull-up open-drain rising true button");
  // The __index hook records every key the constructor looks up. The expected list fixes the order
  // of the lookups, including the two lookups of edge.
  EXPECT_EQ(eval(L, R"(
    local seen = {}
    local args = setmetatable({}, {__index = function(_, key)
      seen[#seen + 1] = key
      return ({path = '/dev/gpio0', line = 3, direction = 'in', edge = 'both'})[key]
    end})
    GPIO(args)
    return table.concat(seen, ' ')
  )"),
            "path line direction bias drive edge edge inverted label");
}

// Positional calls need exactly three arguments. Conversion errors name the Lua type and the
// target type.
TEST_F(GpioTest, ConstructorFailures) {
  const struct {
    const char* code;
    const char* text;
  } cases[] = {
      {"GPIO()", "runtime error: Unsupported args"},
      {"GPIO('/dev/gpio0', 12)", "runtime error: Unsupported args"},
      {"GPIO('/dev/gpio0', 12, 'out', 1)", "runtime error: Unsupported args"},
      {"GPIO('/dev/gpio0')", "error converting Lua string to table"},
      {"GPIO{line = 1}", "error converting Lua nil to String (expected string or number)"},
      {"GPIO('/dev/gpio0', -1, 'out')", "error converting Lua integer to u32 (out of range)"},
      {"GPIO('/dev/gpio0', 4294967296, 'out')", "error converting Lua integer to u32 (out of range)"},
      {"GPIO('/dev/gpio0', true, 'out')",
       "error converting Lua boolean to u32 (expected number or string coercible to number)"},
      {"GPIO('/dev/gpio0', 54, 'out')", "runtime error: Offset 54 is out of range"},
      {"GPIO('/dev/nosuch', 1, 'out')", "runtime error: No such file or directory (os error 2)"},
      {"GPIO('/dev/gpio0\\0', 1, 'out')", "runtime error: Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(L, c.code), c.text) << c.code;
  EXPECT_EQ(eval(L, "return GPIO('/dev/gpio0', 53, 'out').line .. GPIO('/dev/gpio0', 3.9, 'x').line"), "533");
  // `errno_for` and `throw_on_chip_info` make the chip-info step fail the same way for the next
  // construction.
  chip->errno_for["chipinfo"] = ENOTTY;
  EXPECT_EQ(error_of(L, "GPIO('/dev/gpio0', 1, 'out')"),
            "runtime error: Ioctl to get chip info failed: ENOTTY: Inappropriate ioctl for device");
  chip->errno_for.clear();
  chip->throw_on_chip_info = true;
  EXPECT_EQ(error_of(L, "GPIO('/dev/gpio0', 1, 'out')"), "runtime error: chip driver crashed");
  ASSERT_TRUE(exec(L, "collectgarbage() collectgarbage()", "=gc"));
  // None of the failed constructions leaves the chip open once collected. Only dropping `gpio`
  // closes the last one.
  EXPECT_EQ(chip->open_count(), 1u);  // only the fixture's object keeps its chip open
  ASSERT_TRUE(exec(L, "gpio = nil collectgarbage() collectgarbage()", "=gc"));
  EXPECT_EQ(chip->open_count(), 0u);
}

// A name that fills all 32 bytes with no terminator comes back as exactly 32 characters. The 0xFF
// byte in the label comes back as U+FFFD, the bytes EF BF BD.
TEST_F(GpioTest, ChipTextsAreBoundedAndMadeValid) {
  std::memset(chip->name, 'n', sizeof chip->name);  // 32 bytes, no NUL
  test_support::FakeGpioChip::set_field(chip->label, "bad\xFFlabel");
  EXPECT_EQ(eval(L, "local g = GPIO('/dev/gpio0', 1, 'in') return #g.chip_name .. ' ' .. g.chip_label"),
            "32 bad\xEF\xBF\xBDlabel");
}

// Skipped when the probe on /dev/null finds the chip-info ioctl not emulated. Otherwise /dev/null
// answers it with ENOTTY, and a missing path fails at the open.
TEST(GpioKernel, RealFailuresOfTheChip) {
  BRENVO_SKIP_IF(test_support::unemulated_ioctl("/dev/null", GPIO_GET_CHIPINFO_IOCTL, "GPIO_GET_CHIPINFO_IOCTL"));
  auto state = State::open().value();
  lua_State* L = state.get();
  ASSERT_TRUE(preload(L));
  EXPECT_EQ(error_of(L, "require('periphery.GPIO')('/dev/null', 0, 'in')"),
            "runtime error: Ioctl to get chip info failed: ENOTTY: Inappropriate ioctl for device");
  EXPECT_EQ(error_of(L, "require('periphery.GPIO')('/nonexistent/gpiochip0', 0, 'in')"),
            "runtime error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace brenvo_agent::lua::periphery
