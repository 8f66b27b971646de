#pragma once
// A BitScope blade controller on a pseudo-terminal, for tests of anything that talks
// to "/dev/serial0". Open `path()` as the serial port; a thread on the master side
// echoes every character it receives and answers the controller's commands from a
// table per station:
//   "="            this station's status line
//   "#"            this station's UUID
//   "[%2d]M"       one of this station's meters
//   "[%2x]{=" "}"  another station's status line, relayed; "[%2x]{#" "}" its UUID
//   "[%2x]{/}"     power that station on; a backslash in place of "/" powers it off
// A reply is a newline, the line, and a newline. A station or meter missing from the
// tables answers with the newline alone and then nothing, like a station that never
// answers. Faults can be set per command; a locked controller ignores everything
// until it receives "PaxRivol".
//
// The slave end is made raw (the serial class keeps whatever line discipline it
// finds) and stays open for the fake's life, so those settings hold from one port
// opened on it to the next.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/unique_fd.hpp"

namespace brenvo_agent::test_support {

class FakeBladeController {
 public:
  struct Station {
    std::string status_line;                      // five hexadecimal words
    std::string uuid;                             // 36 characters
    std::map<std::uint8_t, std::string> meters;   // by meter index: up to four hex digits
  };

  // The commands that faults are set for.
  enum class Command { Status, Uuid, Meter, RemoteStatus, RemoteUuid, Power };

  // How the controller misbehaves on one kind of command. The characters of a
  // station or meter address are echoed before the command is known, so a fault
  // starts with the character that names the command ("=", "#", "M", "/" ...).
  struct Fault {
    std::chrono::milliseconds delay{0};  // before each byte sent for the command
    std::optional<std::string> reply;    // any bytes, sent in place of the table's line
    bool echo = true;                    // false: the command's characters are not echoed
    bool silent = false;                 // the newline after the echo, then nothing

    static Fault slow(std::chrono::milliseconds per_byte) {
      Fault fault;
      fault.delay = per_byte;
      return fault;
    }
    static Fault garbled(std::string line) {
      Fault fault;
      fault.reply = std::move(line);
      return fault;
    }
    static Fault no_echo() {
      Fault fault;
      fault.echo = false;
      return fault;
    }
    static Fault silent_after_newline() {
      Fault fault;
      fault.silent = true;
      return fault;
    }
  };

  struct PowerRequest {
    std::uint8_t station;
    bool on;
    bool operator==(const PowerRequest&) const = default;
  };

  static constexpr const char* kUnlockKey = "PaxRivol";

  // Station `n`: status "<n as two hex digits> 00 01 00 3f", a UUID ending in n as
  // two hex digits, and meters 0 to 5.
  static Station default_station(std::uint8_t number);

  // A blade of stations 4 to 7 with their default tables; this node is station 5.
  FakeBladeController();
  ~FakeBladeController();
  FakeBladeController(const FakeBladeController&) = delete;
  FakeBladeController& operator=(const FakeBladeController&) = delete;

  // The slave's path (/dev/pts/N); empty when no pseudo-terminal could be made.
  const std::string& path() const { return path_; }
  // Why the serial class cannot be used on this pseudo-terminal here (an emulator
  // that does not pass termios2 requests on), or nothing.
  std::optional<std::string> termios2_unavailable() const;

  // The station whose tables answer "=", "#" and the meters.
  void set_own_station(std::uint8_t number);
  void set_station(std::uint8_t number, Station station);
  void remove_station(std::uint8_t number);

  void set_fault(Command command, Fault fault);
  void clear_faults();

  // Ignores everything (no echo, no answer) until "PaxRivol" arrives.
  void lock();
  bool locked() const;

  // Every byte received, in order.
  std::string received() const;
  void clear_received();
  std::vector<PowerRequest> power_requests() const;
  // True once a command began while a reply was still being sent: two users of the
  // line interleaved.
  bool overlapped() const;

 private:
  enum class Parse { Idle, Address, AfterAddress, Relay };

  void serve(std::stop_token stop);
  void handle(char byte);
  void handle_idle(char byte);
  void handle_after_address(char byte);
  void handle_relay(char byte);
  bool consume_while_locked(char byte);
  // Echoes the byte that names the command, then, for a command with a reply, sends
  // the newline and `line` (nothing: the newline alone), all under its fault.
  void run(Command command, char byte);
  void run(Command command, char byte, std::optional<std::string> line);
  Fault fault_of(Command command) const;
  std::optional<std::string> own_line(Command command, std::uint8_t meter) const;
  std::optional<std::string> remote_line(Command command, std::uint8_t station) const;
  void send_reply(const Fault& fault, const std::optional<std::string>& line);
  void send(char byte, std::chrono::milliseconds delay);
  bool woken_within(std::chrono::milliseconds delay) const;
  bool input_pending() const;

  util::UniqueFd master_;
  util::UniqueFd slave_;
  util::UniqueFd wake_read_;
  util::UniqueFd wake_write_;
  std::string path_;

  mutable std::mutex mutex_;
  std::uint8_t own_station_ = 5;
  std::map<std::uint8_t, Station> stations_;
  std::map<Command, Fault> faults_;
  bool locked_ = false;
  std::string key_seen_;
  std::string received_;
  std::vector<PowerRequest> power_requests_;
  bool overlapped_ = false;

  // Used by the serving thread alone.
  Parse parse_ = Parse::Idle;
  std::string address_;

  std::jthread thread_;  // last: stops before the descriptors close
};

}  // namespace brenvo_agent::test_support
