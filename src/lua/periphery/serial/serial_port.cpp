/*
 * Opens and drives a Linux serial port. open takes the device without blocking, then makes the
 * descriptor blocking, applies the settings through termios2 and reads them back to confirm them.
 * read and write each poll with a time-out first and then make one system call. Neither one waits
 * on a silent or stalled device longer than its time-out.
 */
#include "lua/periphery/serial/serial_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "util/io_error.hpp"

namespace brenvo_agent::lua::periphery::serial {
namespace {

std::string last_error() { return util::IoError::last().text(); }

// Whether the descriptor became ready within the time-out; the time-out goes to poll
// as its signed 32-bit argument, so large values wait without limit. A readable
// `wake` (-1: none) ends the wait early, as if the time were up.
std::expected<bool, std::string> wait_for(int fd, short events, std::uint32_t timeout_ms, int wake = -1) {
  // poll skips a negative descriptor, so wake = -1 leaves only the port. A readable wake sets only
  // its own revents, so the result stays false. Any revents on the port, including error or
  // hang-up, counts as ready.
  pollfd entries[] = {{fd, events, 0}, {wake, POLLIN, 0}};
  const int ready = ::poll(entries, 2, static_cast<std::int32_t>(timeout_ms));
  if (ready < 0) return std::unexpected(last_error());
  return entries[0].revents != 0;
}

// One write with O_NONBLOCK set for just this call.
ssize_t write_without_blocking(int fd, std::string_view bytes) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
  ssize_t written = -1;
  do {
    written = ::write(fd, bytes.data(), bytes.size());
  } while (written < 0 && errno == EINTR);
  // errno is saved across restoring the flags, so the caller sees the write's error, such as
  // EAGAIN, and not one from fcntl.
  const int saved = errno;
  ::fcntl(fd, F_SETFL, flags);
  errno = saved;
  return written;
}

}  // namespace

std::expected<SerialPort, std::string> SerialPort::open(const std::string& device, const SerialSettings& settings) {
  if (device.find('\0') != std::string::npos) return std::unexpected(util::IoError::from_errno(EINVAL).text());
  // Opened without blocking, so a port without carrier cannot hold the open for ever;
  // the descriptor is blocking from then on.
  util::UniqueFd fd(::open(device.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return std::unexpected(last_error());
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) return std::unexpected(last_error());
  auto record = get_attributes(fd.get());
  if (!record) return std::unexpected(record.error().text());
  apply_settings(*record, settings);
  if (auto set = set_attributes(fd.get(), *record); !set) return std::unexpected(set.error().text());
  auto read_back = get_attributes(fd.get());
  if (!read_back) return std::unexpected(read_back.error().text());
  // The kernel can accept TCSETS2 and still change fields; comparing against a fresh read catches
  // that, and the open fails with UniqueFd closing the descriptor.
  if (!settings_applied(*record, *read_back)) return std::unexpected("failed to apply some or all settings");
  return SerialPort(std::move(fd));
}

std::expected<std::string, std::string> SerialPort::read(std::uint64_t length, std::uint64_t timeout_ms, int wake) {
  // Clamped to UINT32_MAX, which wait_for casts to -1, meaning no limit; Serial's default of 15000
  // ms passes unchanged.
  read_timeout_ms_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(timeout_ms, UINT32_MAX));
  auto ready = wait_for(fd(), POLLIN, read_timeout_ms_, wake);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return std::string();
  // The buffer is sized to min(length, 64 KiB) and trimmed to what one read returned, so a length
  // of 0 yields the empty string.
  std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, kMaxReadBytes)), '\0');
  ssize_t got = -1;
  do {
    got = ::read(fd(), buffer.data(), buffer.size());
  } while (got < 0 && errno == EINTR);
  if (got < 0 && errno == ETIMEDOUT) return std::string();
  if (got < 0) return std::unexpected(last_error());
  buffer.resize(static_cast<std::size_t>(got));
  return buffer;
}

std::expected<std::size_t, std::string> SerialPort::write(std::string_view bytes) {
  auto ready = wait_for(fd(), POLLOUT, write_timeout_ms_);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return std::unexpected("timed out");
  const ssize_t written = write_without_blocking(fd(), bytes);
  // Under O_NONBLOCK, a device that takes nothing reports EAGAIN, which is reported as timed out,
  // the same as a poll that expired.
  if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::unexpected("timed out");
  if (written < 0) return std::unexpected(last_error());
  return static_cast<std::size_t>(written);
}

std::expected<void, std::string> SerialPort::flush() {
  if (::tcdrain(fd()) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<TermRecord, std::string> SerialPort::attributes() const {
  auto record = get_attributes(fd());
  if (!record) return std::unexpected(record.error().text());
  return *record;
}

}  // namespace brenvo_agent::lua::periphery::serial
