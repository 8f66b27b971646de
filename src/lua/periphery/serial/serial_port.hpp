#pragma once
// An open, configured serial port: reads and writes with time-outs, drain, and the
// current attributes. Failures are the texts scripts see.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "lua/periphery/serial/line_settings.hpp"
#include "util/unique_fd.hpp"

namespace brenvo_agent::lua::periphery::serial {

class SerialPort {
 public:
  // Opens with O_NOCTTY, so the port can never become the agent's controlling
  // terminal, and without waiting for carrier; applies the settings and checks that
  // the device took them.
  static std::expected<SerialPort, std::string> open(const std::string& device, const SerialSettings& settings);

  int fd() const { return fd_.get(); }

  // Waits up to `timeout_ms` for input (2^31 ms and more: no limit), then one read of
  // at most `length` bytes, and at most 64 KiB. No input in time: the empty string.
  // A readable `wake` descriptor (-1: none) ends the wait as if the time were up.
  std::expected<std::string, std::string> read(std::uint64_t length, std::uint64_t timeout_ms, int wake = -1);

  // Waits up to 100 ms for the device to accept output, then one write that never
  // blocks: a stalled device gives a short count or "timed out".
  std::expected<std::size_t, std::string> write(std::string_view bytes);

  // Returns when everything written has been sent.
  std::expected<void, std::string> flush();

  std::expected<TermRecord, std::string> attributes() const;

  static constexpr std::size_t kMaxReadBytes = 64 * 1024;

 private:
  explicit SerialPort(util::UniqueFd fd) : fd_(std::move(fd)) {}

  util::UniqueFd fd_;
  std::uint32_t read_timeout_ms_ = 100;
  std::uint32_t write_timeout_ms_ = 100;
};

}  // namespace brenvo_agent::lua::periphery::serial
