/*
 * Emulates the blade controller on a pseudo-terminal. serve() reads one byte at a time from the
 * master side, records it, and passes it to handle(). handle() is a small parser (Idle, Address,
 * AfterAddress, Relay) that echoes bytes and sends commands to run(), which applies any fault set
 * for that command. Station tables, faults, lock state and the records a test reads are shared
 * under mutex_. The parser state belongs to the serving thread alone. A wake pipe both stops the
 * thread and cuts short any delayed reply.
 */
#include "support/fake_blade_controller.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "lua/periphery/serial/termios2.hpp"
#include "support/unemulated_ioctl.hpp"

namespace brenvo_agent::test_support {
namespace {

// Lowercase and zero-padded; for example, 5 gives "05" and 255 gives "ff".
std::string two_hex_digits(std::uint8_t number) {
  char text[3];
  std::snprintf(text, sizeof text, "%02x", number);
  return text;
}

// "[ 5" ... "]": the text between the brackets read as a number in `base`; nothing
// when it is not one.
std::optional<std::uint8_t> address_number(const std::string& text, int base) {
  // Leading spaces are skipped because addresses come padded, as in "[ 5]". strtol must consume
  // the whole rest of the text: " 5" in base 10 gives 5, "0a" in base 16 gives 10, and "5x" gives
  // nothing. A sign is accepted by strtol, but negative values fail the range check.
  const auto start = text.find_first_not_of(' ');
  if (start == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(text.c_str() + start, &end, base);
  if (*end != '\0' || value < 0 || value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

}  // namespace

FakeBladeController::Station FakeBladeController::default_station(std::uint8_t number) {
  return Station{
      .status_line = two_hex_digits(number) + " 00 01 00 3f",
      .uuid = "0c9a3b1e-5f2d-4d6a-9e7b-0000000000" + two_hex_digits(number),
      .meters = {{0, "1000"}, {1, "0800"}, {2, "ffff"}, {3, "8000"}, {4, "0400"}, {5, "0001"}},
  };
}

// The tables are filled first, so they exist even when the pseudo-terminal cannot be made. On any
// failure below, path_ stays empty and no thread starts.
FakeBladeController::FakeBladeController() {
  for (std::uint8_t number = 4; number <= 7; ++number) stations_[number] = default_station(number);
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
  master_ = util::UniqueFd(master);
  slave_ = util::UniqueFd(slave);
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
  // A read end of the wake pipe that becomes readable stops serve() and ends delays early.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return;
  wake_read_ = util::UniqueFd(wake[0]);
  wake_write_ = util::UniqueFd(wake[1]);
  path_ = ::ttyname(slave);
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

// When no thread was started there is nothing to stop. The byte written is never read, so the pipe
// stays readable and every later delay ends at once.
FakeBladeController::~FakeBladeController() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  const char wake = 0;
  (void)!::write(wake_write_.get(), &wake, 1);
  thread_.join();
}

std::optional<std::string> FakeBladeController::termios2_unavailable() const {
  auto attributes = lua::periphery::serial::get_attributes(slave_.get());
  return attributes ? std::nullopt : unemulated_reason(attributes.error().code, "TCGETS2");
}

void FakeBladeController::set_own_station(std::uint8_t number) {
  std::lock_guard guard(mutex_);
  own_station_ = number;
}

void FakeBladeController::set_station(std::uint8_t number, Station station) {
  std::lock_guard guard(mutex_);
  stations_[number] = std::move(station);
}

void FakeBladeController::remove_station(std::uint8_t number) {
  std::lock_guard guard(mutex_);
  stations_.erase(number);
}

void FakeBladeController::set_fault(Command command, Fault fault) {
  std::lock_guard guard(mutex_);
  faults_[command] = std::move(fault);
}

void FakeBladeController::clear_faults() {
  std::lock_guard guard(mutex_);
  faults_.clear();
}

// Clearing key_seen_ means bytes from before the lock can never complete the key.
void FakeBladeController::lock() {
  std::lock_guard guard(mutex_);
  locked_ = true;
  key_seen_.clear();
}

bool FakeBladeController::locked() const {
  std::lock_guard guard(mutex_);
  return locked_;
}

std::string FakeBladeController::received() const {
  std::lock_guard guard(mutex_);
  return received_;
}

void FakeBladeController::clear_received() {
  std::lock_guard guard(mutex_);
  received_.clear();
}

std::vector<FakeBladeController::PowerRequest> FakeBladeController::power_requests() const {
  std::lock_guard guard(mutex_);
  return power_requests_;
}

bool FakeBladeController::overlapped() const {
  std::lock_guard guard(mutex_);
  return overlapped_;
}

// Each byte is recorded before handling, so received() also holds bytes swallowed while locked.
void FakeBladeController::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd ready[2] = {{master_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) continue;
    if (ready[1].revents != 0) return;
    char byte = 0;
    if ((ready[0].revents & POLLIN) == 0 || ::read(master_.get(), &byte, 1) != 1) continue;
    {
      std::lock_guard guard(mutex_);
      received_ += byte;
    }
    handle(byte);
  }
}

void FakeBladeController::handle(char byte) {
  if (consume_while_locked(byte)) return;
  switch (parse_) {
    case Parse::Idle:
      return handle_idle(byte);
    // The closing ']' moves on without being stored. More than three characters cannot be an
    // address, so the parser returns to idle. Address bytes are echoed at once, outside any fault.
    case Parse::Address:
      if (byte == ']') parse_ = Parse::AfterAddress;
      if (byte != ']') address_ += byte;
      // Anything that cannot be an address ends it.
      if (address_.size() > 3) parse_ = Parse::Idle;
      return send(byte, {});
    case Parse::AfterAddress:
      return handle_after_address(byte);
    case Parse::Relay:
      return handle_relay(byte);
  }
}

// While locked, every byte is swallowed without echo. The key is matched as a suffix, so it may
// follow any noise. On unlock the parser restarts at Idle.
bool FakeBladeController::consume_while_locked(char byte) {
  std::lock_guard guard(mutex_);
  if (!locked_) return false;
  key_seen_ += byte;
  if (key_seen_.ends_with(kUnlockKey)) {
    locked_ = false;
    parse_ = Parse::Idle;
  }
  return true;
}

// "=" and "#" are commands only when no address is pending; inside an address they are just
// characters.
void FakeBladeController::handle_idle(char byte) {
  if (byte == '=') return run(Command::Status, byte, own_line(Command::Status, 0));
  if (byte == '#') return run(Command::Uuid, byte, own_line(Command::Uuid, 0));
  if (byte == '[') {
    parse_ = Parse::Address;
    address_.clear();
  }
  send(byte, {});
}

// "{" starts a relay. "M" reads a meter only if the address parses as decimal. Any other byte is
// echoed and the address is dropped.
void FakeBladeController::handle_after_address(char byte) {
  parse_ = Parse::Idle;
  if (byte == '{') {
    parse_ = Parse::Relay;
    return send(byte, {});
  }
  const auto meter = address_number(address_, 10);
  if (byte != 'M' || !meter) return send(byte, {});
  run(Command::Meter, byte, own_line(Command::Meter, *meter));
}

// Relay addresses are hexadecimal; for example, "[0a]{=" asks station 10. A power request is
// recorded before its echo and gets no reply. The closing "}" arrives later, in Idle, and is
// simply echoed.
void FakeBladeController::handle_relay(char byte) {
  parse_ = Parse::Idle;
  const auto station = address_number(address_, 16);
  if (!station) return send(byte, {});
  switch (byte) {
    case '=':
      return run(Command::RemoteStatus, byte, remote_line(Command::RemoteStatus, *station));
    case '#':
      return run(Command::RemoteUuid, byte, remote_line(Command::RemoteUuid, *station));
    case '/':
    case '\\': {
      std::lock_guard guard(mutex_);
      power_requests_.push_back({*station, byte == '/'});
    }
      return run(Command::Power, byte);
    default:
      return send(byte, {});
  }
}

void FakeBladeController::run(Command command, char byte) {
  const Fault fault = fault_of(command);
  if (fault.echo) send(byte, fault.delay);
}

// A fault's reply replaces the table's line, and silent drops the line; silent wins when both are
// set.
void FakeBladeController::run(Command command, char byte, std::optional<std::string> line) {
  const Fault fault = fault_of(command);
  if (fault.echo) send(byte, fault.delay);
  if (fault.reply) line = fault.reply;
  if (fault.silent) line.reset();
  send_reply(fault, line);
}

FakeBladeController::Fault FakeBladeController::fault_of(Command command) const {
  std::lock_guard guard(mutex_);
  auto found = faults_.find(command);
  return found == faults_.end() ? Fault{} : found->second;
}

// A missing own station or meter gives nothing, which send_reply() turns into the newline alone.
std::optional<std::string> FakeBladeController::own_line(Command command, std::uint8_t meter) const {
  std::lock_guard guard(mutex_);
  auto station = stations_.find(own_station_);
  if (station == stations_.end()) return std::nullopt;
  if (command == Command::Status) return station->second.status_line;
  if (command == Command::Uuid) return station->second.uuid;
  auto found = station->second.meters.find(meter);
  if (found == station->second.meters.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> FakeBladeController::remote_line(Command command, std::uint8_t number) const {
  std::lock_guard guard(mutex_);
  auto station = stations_.find(number);
  if (station == stations_.end()) return std::nullopt;
  return command == Command::RemoteStatus ? station->second.status_line : station->second.uuid;
}

// Pending input before any byte of the line means the next command has started while this reply is
// still going out.
void FakeBladeController::send_reply(const Fault& fault, const std::optional<std::string>& line) {
  send('\n', fault.delay);
  if (!line) return;
  for (char byte : *line + "\n") {
    if (input_pending()) {
      std::lock_guard guard(mutex_);
      overlapped_ = true;
    }
    send(byte, fault.delay);
  }
}

// When the wake pipe fires during the delay, the byte is dropped. A write is retried only after
// EINTR; any other error loses the byte.
void FakeBladeController::send(char byte, std::chrono::milliseconds delay) {
  if (delay.count() > 0 && woken_within(delay)) return;
  while (::write(master_.get(), &byte, 1) < 0 && errno == EINTR) {
  }
}

// Waits out a delay on the wake pipe, so a slow reply does not hold up the end of a
// test; once woken, every later wait returns at once.
bool FakeBladeController::woken_within(std::chrono::milliseconds delay) const {
  pollfd wake{wake_read_.get(), POLLIN, 0};
  return ::poll(&wake, 1, static_cast<int>(delay.count())) == 1;
}

// A zero timeout makes this a check that never blocks.
bool FakeBladeController::input_pending() const {
  pollfd ready{master_.get(), POLLIN, 0};
  return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0;
}

}  // namespace brenvo_agent::test_support
