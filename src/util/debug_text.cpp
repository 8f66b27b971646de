#include "util/debug_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <charconv>
#include <cmath>
#include <fmt/format.h>

namespace brenvo_agent::util {
namespace {

bool needs_unicode_escape(UChar32 c) {
  if (c == ' ') return false;
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

void append_char(std::string& out, UChar32 c, std::string_view raw) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\0': out += "\\0"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    default: break;
  }
  if (needs_unicode_escape(c)) {
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint32_t>(c));
  } else {
    out += raw;
  }
}

// Calls `visit(code_point, raw_bytes)` for each character; an invalid byte
// sequence comes as a negative code point.
template <typename Visit>
void for_each_char(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    visit(c, text.substr(start, i - start));
  }
}

template <typename F>
std::string shortest_float(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const F magnitude = std::fabs(value);
  const bool positional = value == 0 || (magnitude >= F(1e-4) && magnitude < F(1e16));
  std::array<char, 64> buf{};
  auto format = positional ? std::chars_format::fixed : std::chars_format::scientific;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, format);
  std::string text(buf.data(), end);
  if (positional) {
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // to_chars writes "2.5e-05" / "1e+16"; the debug form wants "2.5e-5" / "1e16".
  const auto e = text.find('e');
  std::string mantissa = text.substr(0, e);
  int exponent = std::stoi(text.substr(e + 1));
  return mantissa + "e" + std::to_string(exponent);
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for_each_char(text, [&](UChar32 c, std::string_view raw) {
    if (c < 0) {
      out += "\\u{fffd}";
    } else {
      append_char(out, c, raw);
    }
  });
  out += '"';
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

std::string float_text(double value) { return shortest_float(value); }
std::string float_text(float value) { return shortest_float(value); }

std::string optional_quoted(const std::optional<std::string>& value) {
  return value ? "Some(" + quoted(*value) + ")" : "None";
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_char(text, [&](UChar32 c, std::string_view raw) { out += c < 0 ? std::string_view("\xEF\xBF\xBD") : raw; });
  return out;
}

}  // namespace brenvo_agent::util
