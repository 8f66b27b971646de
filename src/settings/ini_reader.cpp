// INI files through inih. Only the keys before the first [section] count: the
// settings are a flat set of keys, as in every other format, so a key inside a
// section is some other program's setting and is ignored. Every INI value is
// text; one pair of matching double or single quotes around a value is removed.
// An indented line is a line of its own: inih would read it as the previous
// value continued, so an indented "debug = true" would become part of the key.
#include <ini.h>

#include <fmt/format.h>

#include <optional>
#include <string>

#include "settings/format_readers.hpp"

namespace brenvo_agent::settings {
namespace {

// inih splits a line longer than this into pieces and parses each as a line of its
// own, which would silently cut a long URL; such a file is refused instead.
constexpr std::size_t kMaxLineBytes = INI_MAX_LINE - 1;

std::string unquoted(std::string value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

int on_entry(void* user, const char* section, const char* name, const char* value) {
  if (section[0] == '\0') (*static_cast<Table*>(user))[name] = Value::of_text(unquoted(value));
  return 1;
}

std::optional<std::size_t> first_long_line(std::string_view text) {
  std::size_t line = 1;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto length = end == std::string_view::npos ? text.size() : end + 1;  // inih counts the newline too
    if (length > kMaxLineBytes) return line;
    text.remove_prefix(length);
    ++line;
  }
  return std::nullopt;
}

// Every line without its leading blanks, so inih never sees a continuation line.
std::string without_indentation(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool line_start = true;
  for (char c : text) {
    if (line_start && (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r')) continue;
    line_start = c == '\n';
    out += c;
  }
  return out;
}

}  // namespace

ReadResult read_ini(std::string_view text) {
  if (auto line = first_long_line(text)) {
    return std::unexpected(fmt::format("line {} is longer than {} bytes", *line, kMaxLineBytes - 1));
  }
  if (text.find('\0') != std::string_view::npos) return std::unexpected("NUL byte in file");
  Table table;
  std::string copy = without_indentation(text);
  if (int line = ini_parse_string(copy.c_str(), on_entry, &table); line != 0) {
    return std::unexpected(fmt::format("syntax error at line {}", line));
  }
  return table;
}

}  // namespace brenvo_agent::settings
