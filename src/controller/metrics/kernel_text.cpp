/*
 * File contents go into a reused string with one descriptor per read. The text is then cut into
 * lines and fields as views that consume the front of the caller's string_view. Numbers are parsed
 * from those views with from_chars.
 */
#include "controller/metrics/kernel_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "util/unique_fd.hpp"

namespace brenvo_agent::controller::metrics {
namespace {

constexpr size_t kReadStep = 4096;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_space(char c) { return is_blank(c) || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

namespace {

// Reads `fd` to its end into `buffer`, growing it as needed; the bytes beyond
// what was read are never written, so a reused buffer costs no clearing.
bool read_to_end(int fd, std::string& buffer) {
  size_t used = 0;
  bool failed = false;
  for (bool more = true; more && !failed;) {
    // Grows by at least kReadStep past what was read, and otherwise uses the whole capacity. A
    // buffer with 16384 bytes of capacity takes up to 16384 bytes in the first pass without
    // reallocating.
    const size_t room = std::max(buffer.capacity(), used + kReadStep);
    // The callback's return value becomes the string's size, so the string ends right after the
    // bytes read, also after a failed read.
    buffer.resize_and_overwrite(room, [&](char* data, size_t size) {
      for (;;) {
        // Reads until the room is full, end of file or an error. A full room sends the outer loop
        // round to grow the buffer.
        const ssize_t n = ::read(fd, data + used, size - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) more = false;
        if (n > 0) used += static_cast<size_t>(n);
        if (n <= 0 || used == size) break;
      }
      return used;
    });
  }
  return !failed;
}

}  // namespace

bool read_kernel_file(const std::string& path, std::string& buffer) {
  // O_CLOEXEC keeps the descriptor from being inherited by programs this process executes.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.valid() && read_to_end(fd.get(), buffer);
}

bool read_kernel_file_at(int dir_fd, const char* name, std::string& buffer) {
  util::UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC));
  return fd.valid() && read_to_end(fd.get(), buffer);
}

std::string& thread_buffer() {
  // thread_local gives each thread its own string for the thread's lifetime, so its capacity
  // carries over from one read to the next.
  thread_local std::string buffer;
  return buffer;
}

std::string_view next_field(std::string_view& rest) {
  size_t start = 0;
  while (start < rest.size() && is_blank(rest[start])) ++start;
  size_t end = start;
  while (end < rest.size() && !is_blank(rest[end])) ++end;
  auto field = rest.substr(start, end - start);
  rest.remove_prefix(end);
  return field;
}

std::string_view next_line(std::string_view& rest) {
  const size_t end = rest.find('\n');
  auto line = rest.substr(0, end);
  // With no line feed, the whole rest is the last line and rest becomes empty.
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return line;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars must consume every byte, so "12 " and "1x" fail. A value beyond the uint64 range
  // sets an error code instead of wrapping.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<float> parse_f32(std::string_view text) {
  float value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Accepts "3.5" and "1e3", but not " 3.5" or "+3.5", since from_chars takes neither leading
  // spaces nor a plus sign.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace brenvo_agent::controller::metrics
