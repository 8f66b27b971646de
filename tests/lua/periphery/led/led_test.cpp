/*
 * Tests LED access through the Lua periphery module against LED directories built in a temporary
 * tree, and the parser for brightness text. The fixture registers the module with the temporary
 * directory as the LED root. It then creates led0 with a maximum of 255 and brightness 0. Each
 * test runs Lua chunks and reads or rewrites the files directly between them, so a value the
 * module had cached instead of rereading would show up as a mismatch.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "lua/periphery/led/led_files.hpp"
#include "lua/periphery/periphery.hpp"
#include "lua/state.hpp"
#include "support/lua_script.hpp"
#include "support/temp_dir.hpp"

namespace brenvo_agent::lua::periphery::led {
namespace {

using test_support::error_of;
using test_support::eval;

// A temporary directory stands in for /sys/class/leds.
class LedTest : public testing::Test {
 protected:
  void SetUp() override {
    // Keeps the system device I/O but points LED lookups at the temporary leds directory.
    ASSERT_TRUE(preload(L, Devices{Devices::system().io, leds()}));
    put("led0", "max_brightness", "255\n");
    put("led0", "brightness", "0\n");
  }
  std::filesystem::path leds() const { return root.path() / "leds"; }
  void put(const std::string& led, const std::string& file, const std::string& content) {
    std::filesystem::create_directories(leds() / led);
    std::ofstream(leds() / led / file, std::ios::binary) << content;
  }
  std::string contents(const std::string& led, const std::string& file) {
    std::ifstream in(leds() / led / file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  test_support::TempDir root;
  // Declared after root and before L. Members initialise in declaration order, so L reads the
  // handle only after the state exists.
  State state = std::move(State::open().value());
  lua_State* L = state.get();
};

// Trailing whitespace and a leading plus sign are accepted, and 4294967295 is the largest value
// accepted. Leading whitespace, a minus sign, inner spaces, an empty or all-blank text and bytes
// that are not UTF-8 are rejected, each with its own message.
TEST(LedValue, ParsesAsTheKernelWritesIt) {
  const struct {
    const char* content;
    const char* expected;
  } cases[] = {
      {"12 \t\n", "12"},
      {"+7", "7"},
      {"4294967295\n", "4294967295"},
      {"12\xE3\x80\x80\xC2\xA0", "12"},
      {" 12", "invalid digit found in string"},
      {"-1", "invalid digit found in string"},
      {"+", "invalid digit found in string"},
      {"1 2", "invalid digit found in string"},
      {"", "cannot parse integer from empty string"},
      {" \n\t", "cannot parse integer from empty string"},
      {"4294967296", "number too large to fit in target type"},
      {"\xFF", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto value = parse_led_value(c.content);
    // Successes and failures are compared as one string: either the parsed number printed, or the
    // error text.
    EXPECT_EQ(value ? std::to_string(*value) : value.error(), c.expected) << c.content;
  }
}

TEST_F(LedTest, ReadsItsFilesAtEveryAccess) {
  EXPECT_EQ(eval(L, "led = require('periphery.LED')('led0') return led.name .. ' ' .. led.max_brightness"), "led0 255");
  // read reports brightness as a boolean, so 0 gives false and 1 gives true.
  EXPECT_EQ(eval(L, "return led:read()"), "false");
  put("led0", "brightness", "1\n");
  EXPECT_EQ(eval(L, "return led:read()"), "true");
  put("led0", "brightness", "12 \t\n");
  // The getter reparses the file on each access, so rewritten content shows at once, trailing
  // whitespace dropped.
  EXPECT_EQ(eval(L, "return led.brightness"), "12");
  // close returns no values, and the object still reads its file afterwards.
  EXPECT_EQ(eval(L, "return select('#', led:close()) .. ' ' .. led.brightness"), "0 12");
}

TEST_F(LedTest, WriteSetsZeroOrTheMaximum) {
  ASSERT_TRUE(exec(L, "led = require('periphery.LED')('led0')", "=make"));
  const struct {
    const char* argument;
    const char* written;
  } cases[] = {{"false", "0\n"}, {"nil", "0\n"}, {"", "0\n"}, {"true", "255\n"}, {"1", "255\n"}, {"0", "255\n"}};
  for (const auto& c : cases) {
    // Resetting the file to junk first shows that each write replaced the whole content.
    put("led0", "brightness", "x");
    ASSERT_EQ(eval(L, std::string("return select('#', led:write(") + c.argument + "))"), "0") << c.argument;
    EXPECT_EQ(contents("led0", "brightness"), c.written) << c.argument;
  }
  std::filesystem::remove(leds() / "led0" / "max_brightness");
  put("led0", "brightness", "7\n");
  // With max_brightness gone, a true write fails before touching brightness, which keeps 7.
  EXPECT_EQ(error_of(L, "led:write(true)"), "runtime error: No such file or directory (os error 2)");
  EXPECT_EQ(contents("led0", "brightness"), "7\n");
  // A false write needs no maximum, so it still succeeds.
  EXPECT_EQ(eval(L, "led:write(false) return 'ok'"), "ok");
  EXPECT_EQ(contents("led0", "brightness"), "0\n");
}

TEST_F(LedTest, FailuresAndTheirKinds) {
  put("bad", "max_brightness", "1\n");
  put("bad", "brightness", " 1\n");
  const struct {
    const char* code;
    const char* text;
  } cases[] = {
      {"require('periphery.LED')('nosuch')", "No such file or directory (os error 2)"},
      {"require('periphery.LED')(nil)", "No such file or directory (os error 2)"},
      {"require('periphery.LED')('\\255')",
       "error converting Lua string to &str (invalid utf-8 sequence of 1 bytes from index 0)"},
      {"require('periphery.LED')()", "LED needs a name: LED(name)"},
      {"return require('periphery.LED')('bad').brightness", "invalid digit found in string"},
      {"return require('periphery.LED')('bad'):read()", "runtime error: invalid digit found in string"},
      {"require('periphery.LED')('led0').brightness = 1", "runtime error: test:1: attempt to index a userdata value"},
      {"require('periphery.LED')('led0').read(5)",
       "bad argument `self` to `Led.read`: error converting Lua integer to userdata"},
  };
  // A getter error arrives bare, while the same error from a method carries the runtime error
  // prefix. Nil as the name fails like a missing LED, while no argument gets the usage message.
  for (const auto& c : cases) EXPECT_EQ(error_of(L, c.code), c.text) << c.code;
  // An unknown field reads as nil rather than raising.
  EXPECT_EQ(eval(L, "return require('periphery.LED')('led0').nosuch"), "nil");
}

// A name that would leave the LED directory is refused before any file is touched.
TEST_F(LedTest, RefusesNamesThatLeaveTheLedDirectory) {
  std::ofstream(root.path() / "max_brightness") << "1\n";  // what ".." would reach
  put("led0/sub", "max_brightness", "1\n");
  // Without the check, '..' would reach the file placed above the LED root and 'led0/sub' the
  // nested one. Empty, dot and embedded-NUL names are refused with the same error.
  for (const char* name : {"''", "'.'", "'..'", "'led0/sub'", "'led0\\0junk'"}) {
    EXPECT_EQ(error_of(L, std::string("require('periphery.LED')(") + name + ")"), "Invalid argument (os error 22)")
        << name;
  }
}

}  // namespace
}  // namespace brenvo_agent::lua::periphery::led
