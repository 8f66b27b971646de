/*
 * Tests the Lua periphery Serial class against a pseudo-terminal: the Lua code opens the slave end
 * by its path, and the test keeps the master end to feed in bytes and collect what the port sends.
 * Before each test the fixture checks that the pty opened and skips when the host cannot answer
 * the TCGETS2 request. It then preloads the periphery modules and defines the globals Serial and
 * port (115200 baud). Tests drive the port through Lua snippets with eval and error_of and compare
 * exact results and error texts. One test forks, so that a child can be a session leader without a
 * terminal.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "lua/periphery/periphery.hpp"
#include "lua/periphery/serial/termios2.hpp"
#include "lua/state.hpp"
#include "support/lua_script.hpp"
#include "support/open_descriptors.hpp"
#include "support/script_thread.hpp"
#include "support/unemulated_ioctl.hpp"

namespace brenvo_agent::lua::periphery {
namespace {

using test_support::error_of;
using test_support::eval;

// A pseudo-terminal stands in for the serial port; the test keeps both ends.
struct Pty {
  Pty() {
    // A failed openpty leaves path empty, and every test checks that before it goes on.
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) path = ::ttyname(slave);
  }
  // Both ends stay open for the fixture's whole life; closing the slave early would end the line
  // the port was opened on.
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  // A fresh pty is canonical with echo; raw lets bytes through as they are.
  void make_raw() const {
    // The settings go on the slave, which is the line the port shares. In canonical mode input
    // waits for a newline, and echo copies bytes written to the master back to it, which would
    // spoil receive.
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
  }
  void send(const std::string& bytes) const {
    // An ASSERT in a void helper returns only from send, so the calling test goes on after a short
    // write, marked failed.
    ASSERT_EQ(::write(master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  // What the port sent, waiting at most a second for it.
  std::string receive() const {
    pollfd ready{master, POLLIN, 0};
    // A timeout or poll error both give the empty string, so callers cannot tell silence from
    // failure.
    if (::poll(&ready, 1, 1000) != 1) return std::string();
    char buffer[256];
    // A single read of at most 256 bytes may return only part of what the port wrote;
    // WritesTextAndReportsTheCount loops for that reason.
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
  }
  // Why the port's termios2 requests cannot be tested here, if they cannot.
  std::optional<std::string> termios2_unavailable() const {
    auto attributes = serial::get_attributes(slave);
    // This returns nullopt when the serial code's own attribute read works on the slave; otherwise
    // it returns the text BRENVO_SKIP_IF reports, built from the error code.
    return attributes ? std::nullopt : test_support::unemulated_reason(attributes.error().code, "TCGETS2");
  }
  int master = -1;
  int slave = -1;
  std::string path;
};

class SerialTest : public testing::Test {
 protected:
  // The order matters: the path check comes before the skip, and the skip comes before any Lua is
  // run against the device.
  void SetUp() override {
    ASSERT_FALSE(pty.path.empty());
    BRENVO_SKIP_IF(pty.termios2_unavailable());
    ASSERT_TRUE(preload(L));
    ASSERT_TRUE(exec(L, "Serial = require('periphery.Serial') port = Serial('" + pty.path + "', 115200)", "=setup"));
  }
  Pty pty;
  State state = std::move(State::open().value());
  // L is declared after state, so it is initialised from the already opened state.
  lua_State* L = state.get();
};

// A script's finalizer that writes to a port it dropped with it finds the port open,
// as in plain LuaJIT, which finalizes the newer object first.
TEST_F(SerialTest, AFinalizerFindsThePortItWritesToOpen) {
  pty.make_raw();
  // At the end of the do block, last and the proxy both become garbage in the same cycle. "last"
  // reaches the master only if the port's own finalizer has not yet closed it when the proxy's
  // __gc runs.
  ASSERT_TRUE(eval(L, "do local last = Serial('" + pty.path + "', 115200) local p = newproxy(true) "
                      "getmetatable(p).__gc = function() last:write('last') end end collectgarbage() return 'ok'"));
  EXPECT_EQ(pty.receive(), "last");
}

TEST_F(SerialTest, GettersReadTheDeviceAttributes) {
  // The two-argument form yields 8 data bits, 1 stop bit, no parity and no flow control.
  EXPECT_EQ(eval(L,
                 "return port.baudrate .. ' ' .. port.databits .. ' ' .. port.stopbits .. ' ' .. port.parity .. "
                 "' ' .. tostring(port.xonxoff) .. ' ' .. tostring(port.rtscts)"),
            "115200 8 1 none false false");
  // In the table form, baudrate 0 is accepted and read back as 0. Stopbits 1.5 reads back as 1,
  // and rtscts = 0 counts as true, because in Lua only nil and false are false.
  EXPECT_EQ(eval(L, "local p = Serial{device = '" + pty.path +
                        "', baudrate = 0, stopbits = 1.5, rtscts = 0} "
                        "return p.baudrate .. ' ' .. p.stopbits .. ' ' .. tostring(p.rtscts)"),
            "0 1 true");
  // A nonstandard rate such as 1234567 is read back exactly, which shows the getter reports the
  // device's own value and not the nearest standard rate.
  EXPECT_EQ(eval(L, "local p = Serial{device = '" + pty.path +
                        "', baudrate = 1234567, stopbits = 2, xonxoff = 0} "
                        "return p.baudrate .. ' ' .. p.stopbits .. ' ' .. tostring(p.xonxoff) .. tostring(p.rtscts)"),
            "1234567 2 truefalse");
  // Both flow controls were asked for, but only rtscts reads back true.
  EXPECT_EQ(eval(L, "local p = Serial{device = '" + pty.path +
                        "', baudrate = 9600, rtscts = true, xonxoff = true} "
                        "return tostring(p.rtscts) .. tostring(p.xonxoff)"),
            "truefalse");
  // Another process changing the line is seen at the next access.
  termios t{};
  ::tcgetattr(pty.slave, &t);
  // The stop bit is set from C++ straight on the slave; the Lua getter sees it, so it rereads the
  // device each time.
  t.c_cflag |= CSTOPB;
  ::tcsetattr(pty.slave, TCSANOW, &t);
  EXPECT_EQ(eval(L, "return port.stopbits"), "2");
  // The fd getter returns the same number twice, and that number lies above stdin, stdout and
  // stderr.
  EXPECT_EQ(eval(L, "return port.fd == port.fd and port.fd > 2"), "true");
}

// The port is opened without waiting for carrier but used as a blocking descriptor,
// also after writes, which switch to non-blocking only for their own call.
TEST_F(SerialTest, ThePortStaysABlockingDescriptor) {
  pty.make_raw();
  const int fd = std::stoi(*eval(L, "return port.fd"));
  // O_NONBLOCK is checked both before and after a write, because a write sets it only for its own
  // call and must clear it again.
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  ASSERT_EQ(eval(L, "return port:write('x')"), "1");
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
}

// A pty forces eight data bits and no parity, so the check after applying fails.
TEST_F(SerialTest, SettingsTheDeviceDoesNotKeepFailTheConstructor) {
  // The descriptor count is taken before the loop; each failing constructor must close the device
  // it opened, or the count grows.
  const std::size_t before = test_support::open_descriptors();
  // The pty refuses each of these settings, so each fails at the read-back after applying.
  for (const char* extra : {"databits = 7", "databits = 5", "parity = 'odd'", "parity = 'even'"}) {
    EXPECT_EQ(error_of(L, "Serial{device = '" + pty.path + "', baudrate = 9600, " + extra + "}"),
              "failed to apply some or all settings")
        << extra;
  }
  EXPECT_EQ(test_support::open_descriptors(), before);
}

TEST_F(SerialTest, ConstructorFailures) {
  // This holds the valid device and baudrate fields that the cases below combine with one bad
  // field.
  const std::string device = "device = '" + pty.path + "', baudrate = 9600";
  const struct {
    std::string code;
    const char* text;
  } cases[] = {
      {"Serial()", "runtime error: Unsupported args"},
      {"Serial('" + pty.path + "', 9600, 1)", "runtime error: Unsupported args"},
      {"Serial('" + pty.path + "', 9600, nil)", "runtime error: Unsupported args"},
      {"Serial('" + pty.path + "')", "error converting Lua string to table"},
      {"Serial{device = 'x'}", "error converting Lua nil to u32 (expected number or string coercible to number)"},
      {"Serial{baudrate = 9600}", "error converting Lua nil to String (expected string or number)"},
      {"Serial{" + device + ", databits = 9}", "runtime error: Supported databits; allowed values: [5,6,7,8]"},
      {"Serial{" + device + ", databits = 300}", "error converting Lua integer to u8 (out of range)"},
      {"Serial{" + device + ", parity = 'ODD'}", "runtime error: Unsupported parity"},
      {"Serial{" + device + ", stopbits = 3}", "runtime error: Supported stopbits; allowed values: [1,2]"},
      {"Serial('/nonexistent/tty', 9600)", "No such file or directory (os error 2)"},
      {"Serial('/dev/null', 9600)", "Inappropriate ioctl for device (os error 25)"},
      {"Serial('" + pty.path + "\\0', 9600)", "Invalid argument (os error 22)"},
  };
  // Some examples: databits 9 fits in a u8 but fails the allowed-values check, while 300 fails
  // earlier, at conversion. /dev/null opens but fails the terminal ioctl with ENOTTY. An embedded
  // NUL in the path fails with EINVAL.
  for (const auto& c : cases) EXPECT_EQ(error_of(L, c.code), c.text) << c.code;
  // A fractional databits value is truncated, not rejected: 8.9 becomes 8.
  EXPECT_EQ(eval(L, "return Serial{" + device + ", databits = 8.9}.databits"), "8");
}

TEST_F(SerialTest, ReadsWhatArrivesWithinTheTimeout) {
  pty.make_raw();
  // A zero timeout on an idle line returns an empty string at once, not an error.
  EXPECT_EQ(eval(L, "return '[' .. port:read(5, 0) .. ']'"), "[]");
  pty.send("hello world");
  EXPECT_EQ(eval(L, "return port:read(5, 1000)"), "hello");
  // read(0) returns the empty string, and the next read returns the six bytes left over from the
  // earlier send.
  EXPECT_EQ(eval(L, "return port:read(0, 1000) .. port:read(100, 1000)"), " world");
  pty.send("abc");
  EXPECT_EQ(eval(L, "return port:read(2^50, 1000)"), "abc");  // no buffer of 2^50 bytes
  // A two-byte UTF-8 character is read one byte at a time. 0xC3 alone is an incomplete sequence,
  // and 0xA9 alone is an invalid start byte, so both reads fail.
  pty.send("\xC3\xA9");
  EXPECT_EQ(error_of(L, "port:read(1, 1000)"), "incomplete utf-8 byte sequence from index 0");
  EXPECT_EQ(error_of(L, "port:read(1, 1000)"), "invalid utf-8 sequence of 1 bytes from index 0");
}

// A read waiting for input that does not come ends early on a stop of the state,
// with the stop's error, also in a script that catches it and reads again.
TEST_F(SerialTest, AStopCutsAWaitingReadShort) {
  pty.make_raw();
  // The pcall loop catches each error and reads again, so the script ends only if the stop's error
  // keeps coming back. The hour-long read timeout makes any early return the stop's doing.
  test_support::ScriptThread script(L, "started() while true do pcall(port.read, port, 5, 3600000) end");
  ASSERT_TRUE(script.wait_started());
  state.stop_request()->request("the test is over");
  // Two seconds is far below the read timeout, so the script ending in time shows the stop woke
  // the blocked read.
  const auto ended = script.wait_end(std::chrono::seconds(2));
  ASSERT_TRUE(ended);
  EXPECT_EQ(test_support::first_line(*ended), "runtime error: stopped: the test is over");
}

TEST_F(SerialTest, ReadArgumentFailures) {
  const struct {
    const char* code;
    const char* text;
  } cases[] = {
      {"port:read()", "runtime error: A length <number> arg is required"},
      {"port:read(1, nil)", "error converting Lua nil to u64 (expected number or string coercible to number)"},
      {"port:read(-1)", "error converting Lua integer to usize (out of range)"},
      {"port:read('many', 0)", "error converting Lua string to usize (expected number or string coercible to number)"},
  };
  // Each case fails at a different step: a missing length, an explicit nil timeout, a negative
  // length, or a non-numeric string.
  for (const auto& c : cases) EXPECT_EQ(error_of(L, c.code), c.text) << c.code;
}

TEST_F(SerialTest, WritesTextAndReportsTheCount) {
  pty.make_raw();
  // The counts 3, 0, 1 and 3 are joined into "3013". Numbers are written as their text, so 7 sends
  // one byte and 1.5 sends three.
  EXPECT_EQ(eval(L, "return port:write('abc') .. port:write('') .. port:write(7) .. port:write(1.5)"), "3013");
  std::string received;
  // Up to ten polls of a second each gather the seven bytes that may arrive in pieces.
  for (int i = 0; i < 10 && received.size() < 7; ++i) received += pty.receive();
  EXPECT_EQ(received, "abc71.5");
  const struct {
    const char* code;
    const char* text;
  } cases[] = {
      {"port:write()",
       "bad argument #2 to `Serial.write`: error converting Lua nil to string (expected string or number)"},
      {"port:write(true)",
       "bad argument #2 to `Serial.write`: error converting Lua boolean to string (expected string or number)"},
      {"port:write('\\255')", "error converting Lua string to &str (invalid utf-8 sequence of 1 bytes from index 0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(L, c.code), c.text) << c.code;
}

// Nobody reads the other end: writes come back short, then "timed out", never stuck.
TEST_F(SerialTest, AStalledDeviceNeverBlocksAWrite) {
  pty.make_raw();
  // Since nothing drains the master, 64 KiB writes fill the pty's buffer within a few calls.
  ASSERT_TRUE(exec(L, "chunk = string.rep('x', 65536)", "=chunk"));
  std::string last;
  // A write returns either a count (short once the buffer is nearly full) or an error whose first
  // line is "timed out". The loop stops at the first timeout, and 200 tries bound it if none
  // comes.
  for (int i = 0; i < 200 && last != "timed out"; ++i) {
    auto count = eval(L, "return port:write(chunk)");
    last = count ? *count : test_support::first_line(count.error());
  }
  EXPECT_EQ(last, "timed out");
  // After a timed-out write the port still answers a getter.
  EXPECT_EQ(eval(L, "return port.baudrate"), "115200");
}

TEST_F(SerialTest, UnimplementedMembersAndAssignments) {
  const struct {
    const char* code;
    const char* text;
  } cases[] = {
      {"port.vmin = 1", "runtime error: NIY"},
      {"port.vtime = 1", "runtime error: NIY"},
      {"port.baudrate = 9600", "attempt to set an unknown field 'baudrate'"},
      {"port:close()", "runtime error: NIY"},
      {"port:poll()", "runtime error: NIY"},
      {"port:input_waiting()", "runtime error: NIY"},
      {"port:output_waiting()", "runtime error: NIY"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(L, c.code), c.text) << c.code;
  // vmin reads as nil even though assigning it raises NIY, and flush returns no values.
  EXPECT_EQ(eval(L, "return tostring(port.vmin) .. select('#', port:flush())"), "nil0");
}

TEST_F(SerialTest, CollectionClosesThePort) {
  ASSERT_TRUE(exec(L, "fd = port.fd", "=fd"));
  const int fd = std::stoi(*eval(L, "return fd"));
  // F_GETFD returns -1 only for a descriptor that is not open, so it shows whether the port still
  // holds fd.
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  // Only the global port refers to the userdata, so clearing it lets the collector finalize it and
  // close fd.
  ASSERT_TRUE(exec(L, "port = nil collectgarbage() collectgarbage()", "=gc"));
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

// A session leader without a terminal would take the port as its controlling
// terminal if it were opened without O_NOCTTY.
TEST(SerialTerminal, ThePortNeverBecomesTheControllingTerminal) {
  Pty pty;
  ASSERT_FALSE(pty.path.empty());
  BRENVO_SKIP_IF(pty.termios2_unavailable());
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The child's exit code tells the parent where it stopped: 3 for setsid, 2 for the state, 4
    // for the constructor. 0 means /dev/tty could not be opened, so there is no controlling
    // terminal; 1 means there is one.
    if (::setsid() < 0) ::_exit(3);
    auto state = State::open();
    if (!state || !preload(state->get())) ::_exit(2);
    auto made = eval(state->get(), "port = require('periphery.Serial')('" + pty.path + "', 9600) return 'made'");
    if (!made || *made != "made") ::_exit(4);
    ::_exit(::open("/dev/tty", O_RDWR | O_NOCTTY) < 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Only a normal exit with status 0 passes; a crash or signal fails WIFEXITED first.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace brenvo_agent::lua::periphery
