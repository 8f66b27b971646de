// Every constructor, getter, setter and method of the periphery classes, and the
// crc16 and socket functions, called with random hostile arguments in a small-capped
// state: each call must end in a result or one of the documented errors, and the
// state must stay usable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lua/crc16/crc16.hpp"
#include "lua/periphery/periphery.hpp"
#include "lua/periphery/serial/termios2.hpp"
#include "lua/socket/socket.hpp"
#include "lua/state.hpp"
#include "support/fake_gpio_chip.hpp"
#include "support/fake_i2c_bus.hpp"
#include "support/lua_script.hpp"
#include "support/temp_dir.hpp"
#include "support/unemulated_ioctl.hpp"

namespace brenvo_agent::lua::periphery {
namespace {

// Descriptors from this value up are routed to the I2C bus fake, which is given it as its first
// descriptor. Chip descriptors reach the chip only while they stay below it.
constexpr int kI2cFirstFd = 1'000'000;

// GPIO requests go to the chip, I2C requests to the bus, told apart by descriptor.
class BothFakes : public platform::DeviceIo {
 public:
  std::expected<int, int> open(const std::string& path, int flags) override {
    // Only the exact bus path reaches the bus. Every other path, hostile ones included, goes to
    // the chip fake.
    if (path == "/dev/i2c-1") return bus.open(path, flags);
    return chip.open(path, flags);
  }
  std::expected<int, int> ioctl(int fd, unsigned long request, std::uintptr_t argument) override {
    return fd >= kI2cFirstFd ? bus.ioctl(fd, request, argument) : chip.ioctl(fd, request, argument);
  }
  std::expected<std::size_t, int> write(int fd, std::span<const std::uint8_t> bytes) override {
    return fd >= kI2cFirstFd ? bus.write(fd, bytes) : chip.write(fd, bytes);
  }
  void close(int fd) override { fd >= kI2cFirstFd ? bus.close(fd) : chip.close(fd); }

  test_support::FakeGpioChip chip{"/dev/gpio0", 8};
  test_support::FakeI2cBus bus{"/dev/i2c-1", kI2cFirstFd};
};

// Lua expressions spliced verbatim into generated statements. They include edge numbers,
// non-finite values, strings naming real and bogus devices, and tables shaped like transfer
// messages or carrying metamethods that fail or lie. The globals g, i, l and s name the live
// objects.
const std::vector<std::string> kValues = {
    "nil", "true", "false", "0", "1", "-1", "2", "7", "8", "12", "53", "255", "256", "65535", "65536",
    "2^32", "2^53", "2^64", "-2^63", "0.5", "-0.5", "2.9", "1e-300", "1/0", "-1/0", "0/0",
    "''", "'in'", "'out'", "'low'", "'high'", "'none'", "'odd'", "'/dev/gpio0'", "'/dev/i2c-1'", "'led0'",
    "PTY", "'\\255'", "'abc'", "'0x10'", "'a\\0b'", "'..'", "string.rep('x', 100)",
    "{}", "{1, 2, 3}", "{flags = 1, 0, 0}", "{{1}, {flags = 1, 0}}", "{{}, {flags = 65536}}",
    "setmetatable({}, {__len = function() return -1 end})",
    "setmetatable({}, {__index = function() error('fuzz: boom') end})",
    "setmetatable({}, {__tostring = function() return 'shown' end})",
    "setmetatable({}, {__tostring = function() error('fuzz: no text') end})",
    "{path = '/dev/gpio0', line = 1, direction = 'out'}", "{device = PTY, baudrate = 9600, stopbits = 2}",
    "print", "coroutine.create(print)", "newproxy()", "g", "i", "l", "s",
};

// One field or method of a live object. Kind decides whether the generated statement reads,
// assigns or calls it.
struct Member {
  const char* object;
  const char* name;
  enum Kind { Getter, Setter, Method } kind;
};

const Member kMembers[] = {
    {"g", "bias", Member::Getter},     {"g", "chip_label", Member::Getter}, {"g", "direction", Member::Getter},
    {"g", "fd", Member::Getter},       {"g", "inverted", Member::Getter},   {"g", "line", Member::Getter},
    {"g", "bias", Member::Setter},     {"g", "direction", Member::Setter},  {"g", "edge", Member::Setter},
    {"g", "inverted", Member::Setter}, {"g", "line", Member::Setter},       {"g", "read", Member::Method},
    {"g", "write", Member::Method},    {"g", "close", Member::Method},      {"i", "transfer", Member::Method},
    {"i", "close", Member::Method},    {"i", "x", Member::Setter},          {"l", "brightness", Member::Getter},
    {"l", "max_brightness", Member::Getter}, {"l", "name", Member::Getter}, {"l", "read", Member::Method},
    {"l", "write", Member::Method},    {"l", "close", Member::Method},      {"s", "baudrate", Member::Getter},
    {"s", "parity", Member::Getter},   {"s", "xonxoff", Member::Getter},    {"s", "fd", Member::Getter},
    {"s", "vmin", Member::Setter},     {"s", "baudrate", Member::Setter},   {"s", "write", Member::Method},
    {"s", "read", Member::Method},     {"s", "flush", Member::Method},      {"s", "poll", Member::Method},
    {"s", "close", Member::Method},
};

// Calls that reach the devices, mixed in so the fakes see traffic between the noise.
const char* const kWellFormed[] = {
    "g.direction = 'out' g:write(true)", "g.direction = 'in' g:read()", "i:transfer(0x1A, {{1, 2}, {flags = 1, 0}})",
    "l:write(true) local _ = l.brightness", "s:write('ping') s:read(4, 0)",
};

// Values socket.sleep may get without sleeping for long.
const char* const kSleeps[] = {"nil", "true", "0", "-0.0", "-1", "1e-300", "0/0", "1/0", "-1/0", "2^64", "'abc'", "{}",
                               "'0x0'", "print"};

// Global names that the setup chunk binds to the four classes.
const char* const kConstructors[] = {"GPIO", "I2C", "LED", "Serial"};

// What a call may end in, by the start of its first line.
const char* const kDocumented[] = {
    "bad argument", "error converting Lua", "runtime error: ", "attempt to set an unknown field",
    "failed to apply some or all settings", "timed out", "invalid utf-8", "incomplete utf-8", "stream did not contain",
    "cannot parse integer", "invalid digit", "number too large", "I2C needs", "LED needs", "not enough memory",
    "can not convert float seconds to Duration",
    "test:1: ", "'__tostring' must return a string",  // Lua's own errors in the calling chunk
};

// Any first line containing an os error code and ending with its closing parenthesis passes.
// Otherwise the text must start with a listed prefix. For example, 'Invalid argument (os error
// 22)' passes by the first rule.
bool documented(const std::string& text) {
  const std::string line = test_support::first_line(text);
  if (line.find(" (os error ") != std::string::npos && line.ends_with(")")) return true;  // any system error
  for (const char* prefix : kDocumented) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

class Fuzz {
 public:
  explicit Fuzz(unsigned seed) : random_(seed) {}
  std::string value() { return kValues[pick(kValues.size())]; }
  // Uniform over 0 to n - 1, so n must be at least 1.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  std::string arguments(std::size_t most) {
    std::string list;
    // The count itself is uniform over 0 to most, so an empty list is as likely as a full one. For
    // example, most = 3 gives between zero and three values.
    const std::size_t count = pick(most + 1);
    for (std::size_t k = 0; k < count; ++k) list += (k ? ", " : "") + value();
    return list;
  }
  std::string module_call() {
    // The four module calls are equally likely. sleep draws only from kSleeps, so a run never
    // pauses for long.
    switch (pick(4)) {
      case 0:
        return "crc16.compute(" + arguments(2) + ")";
      case 1:
        return std::string("socket.sleep(") + kSleeps[pick(std::size(kSleeps))] + ")";
      case 2:
        return "socket.gettime(" + arguments(2) + ")";
      default:
        return "socket.dns.gethostname(" + arguments(2) + ")";
    }
  }
  // A statement calling one member or constructor. Serial reads never wait.
  std::string statement() {
    // About one statement in four is well formed. Of the rest, one in ten is a module call, then
    // one in five is a constructor with up to four arguments, and the remainder touches a member.
    if (pick(4) == 0) return kWellFormed[pick(std::size(kWellFormed))];
    if (pick(10) == 0) return module_call();
    if (pick(5) == 0) return std::string(kConstructors[pick(4)]) + "(" + arguments(4) + ")";
    const Member& m = kMembers[pick(std::size(kMembers))];
    const std::string target = std::string(m.object) + "." + m.name;
    switch (m.kind) {
      case Member::Getter:
        return "local _ = " + target;
      case Member::Setter:
        return target + " = " + value();
      case Member::Method:
        break;
    }
    // Serial reads keep s as self and pass a timeout of 0, so they return at once instead of
    // waiting for data.
    if (std::string(m.name) == "read" && m.object[0] == 's') return target + "(s, " + value() + ", 0)";
    // One call in six puts a random value in place of self, exercising the check on the self
    // argument.
    const std::string self = pick(6) == 0 ? value() : m.object;
    const std::string rest = arguments(3);
    return target + "(" + self + (rest.empty() ? "" : ", " + rest) + ")";
  }

 private:
  // A fixed seed gives the same statement sequence on every run, so a failure can be reproduced.
  std::mt19937 random_;
};

TEST(PeripheryFuzz, EveryCallEndsInAResultOrADocumentedError) {
  auto devices = std::make_shared<BothFakes>();
  test_support::TempDir leds;
  std::filesystem::create_directories(leds.path() / "led0");
  std::ofstream(leds.path() / "led0" / "max_brightness") << "255\n";
  std::ofstream(leds.path() / "led0" / "brightness") << "0\n";
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  const std::string pty = ::ttyname(slave);
  // Every class takes part, the serial port included, so the whole run needs it.
  if (auto attributes = serial::get_attributes(slave); !attributes) {
    // The setup chunk opens a Serial on this pty, so the run is skipped when its attributes cannot
    // be read.
    BRENVO_SKIP_IF(test_support::unemulated_reason(attributes.error().code, "TCGETS2"));
  }

  // Capped at 16 << 20 bytes, so memory errors can occur and must also end cleanly.
  auto state = State::open(std::size_t{16} << 20).value();
  lua_State* L = state.get();
  ASSERT_TRUE(crc16::preload(L));
  ASSERT_TRUE(preload(L, Devices{devices, leds.path()}));
  ASSERT_TRUE(socket::preload(L));
  // Binds the classes, the modules and one live object of each class to globals, which the
  // generated statements then name.
  ASSERT_TRUE(exec(L, "crc16, socket = require('crc16'), require('socket') "
                      "PTY = '" + pty + "' local p = require('periphery') "
                      "GPIO, I2C, LED, Serial = p.GPIO, p.I2C, p.LED, p.Serial "
                      "g = GPIO('/dev/gpio0', 1, 'out') i = I2C('/dev/i2c-1') l = LED('led0') s = Serial(PTY, 9600)",
                   "=fuzz"));
  Fuzz fuzz(20240611);
  int succeeded = 0;
  for (int call = 0; call < 4000; ++call) {
    const std::string statement = fuzz.statement();
    // A successful statement yields the marker <ok>. A failing one yields its error converted to
    // text.
    auto result = test_support::eval(L, "local ok, e = pcall(function() " + statement + " end) "
                                        "return ok and '<ok>' or tostring(e)");
    // If the wrapper chunk itself fails, the run stops at once.
    ASSERT_TRUE(result) << statement << ": " << result.error();
    EXPECT_TRUE(*result == "<ok>" || documented(*result)) << statement << ": " << *result;
    succeeded += *result == "<ok>";
    // A trivial chunk after each call shows the state can still run code.
    ASSERT_EQ(test_support::eval(L, "return 1 + 1"), "2") << "after " << statement;
    char drain[4096];
    // Drains what serial writes sent, so the pty buffer does not fill over the run.
    while (::read(master, drain, sizeof drain) > 0) {
    }
  }
  ::close(master);
  ::close(slave);
  // Both roads were taken many times.
  EXPECT_GT(succeeded, 400);
  // Between 10% and 90% of the 4000 calls must succeed, and each fake must log over 100 requests.
  // This shows that both the success and the error paths, and both devices, were reached.
  EXPECT_LT(succeeded, 3600);
  EXPECT_GT(devices->chip.log.size(), 100u);
  EXPECT_GT(devices->bus.log.size(), 100u);
}

}  // namespace
}  // namespace brenvo_agent::lua::periphery
