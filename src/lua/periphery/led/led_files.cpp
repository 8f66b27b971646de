/*
 * Reads and writes the value files of one sysfs LED under a given root. A read takes the whole
 * file through a loop that retries on EINTR and then parses it with parse_led_value. A write puts
 * the value as decimal text with a newline. Both first reject any name that could leave the LED's
 * directory, so the path is always root/name/file.
 */
#include "lua/periphery/led/led_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "util/utf8.hpp"
#include "util/io_error.hpp"
#include "util/unique_fd.hpp"

namespace brenvo_agent::lua::periphery::led {
namespace {

// Unicode White_Space in UTF-8, longest forms first where one ends another.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// Repeats full passes over the table until a pass removes nothing, so a mixed run such as a
// no-break space followed by a newline is stripped whatever its order. Only the end is trimmed,
// never the start.
std::string_view without_trailing_white_space(std::string_view text) {
  bool trimmed = true;
  while (trimmed) {
    trimmed = false;
    for (auto space : kWhiteSpace) {
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
      }
    }
  }
  return text;
}

std::string os_error(int code) { return util::IoError::from_errno(code).text(); }

bool is_safe_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(os_error(errno));
  std::string content;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    // An interrupted read is retried. A real error ends with its OS text, and a read of 0 bytes is
    // end of file, which returns everything gathered so far.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(os_error(errno));
    if (got == 0) return content;
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

std::expected<std::uint32_t, std::string> parse_led_value(std::string_view content) {
  // Invalid UTF-8 fails before trimming. For example, 255 followed by a newline trims to 255; a
  // lone plus sign is kept and fails as an invalid digit, and leading white space also fails as a
  // digit.
  if (util::check_utf8(content)) return std::unexpected("stream did not contain valid UTF-8");
  std::string_view digits = without_trailing_white_space(content);
  if (digits.empty()) return std::unexpected("cannot parse integer from empty string");
  if (digits.front() == '+' && digits.size() > 1) digits.remove_prefix(1);
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    // Both steps are checked, so 4294967296 fails here: 429496729 times 10 still fits, but adding
    // 6 overflows instead of wrapping to 0.
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint32_t>(c - '0'), &value)) {
      return std::unexpected("number too large to fit in target type");
    }
  }
  return value;
}

std::expected<std::uint32_t, std::string> read_led_value(const std::filesystem::path& root, const std::string& name,
                                                         const char* file) {
  if (!is_safe_name(name)) return std::unexpected(os_error(EINVAL));
  auto content = read_file(root / name / file);
  if (!content) return std::unexpected(content.error());
  return parse_led_value(*content);
}

std::expected<void, std::string> write_led_brightness(const std::filesystem::path& root, const std::string& name,
                                                      std::uint32_t value) {
  if (!is_safe_name(name)) return std::unexpected(os_error(EINVAL));
  const auto path = root / name / "brightness";
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return std::unexpected(os_error(errno));
  // For example, 255 becomes four bytes, the digits and a newline; the loop below keeps writing
  // after a short write or EINTR until all of them are out.
  const std::string text = std::to_string(value) + "\n";
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t put = ::write(fd.get(), text.data() + written, text.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return std::unexpected(os_error(errno));
    written += static_cast<std::size_t>(put);
  }
  return {};
}

}  // namespace brenvo_agent::lua::periphery::led
