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
  // The plain space stays raw, though as a space separator the check below would escape it.
  if (c == ' ') return false;
  // Combining marks and other grapheme extenders are escaped even though they are printable.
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
    // Printable characters are copied as their original bytes.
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
    // U8_NEXT moves i past the character, or past the bytes of an invalid sequence, and sets c
    // negative for an invalid one, so the raw slice always holds at least one byte.
    U8_NEXT(bytes, i, length, c);
    visit(c, text.substr(start, i - start));
  }
}

// Writes the digits of a shortest scientific form ("1.234e+12") positionally:
// std::to_chars in fixed form would break ties towards the exact binary value
// ("1234000019456" for 1.234e12f) instead of keeping the shortest digits.
std::string positional(std::string_view scientific) {
  const bool negative = scientific.starts_with('-');
  if (negative) scientific.remove_prefix(1);
  const auto e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // For "1.234e+12" the digits are "1234" and the exponent 12.
  const int exponent = std::stoi(std::string(scientific.substr(e + 1)));
  std::string text = negative ? "-" : "";
  if (exponent < 0) {
    // "2.5e-03" gives two zeros after "0.", then the digits: "0.0025".
    text += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  } else {
    const auto whole = static_cast<size_t>(exponent) + 1;
    if (digits.size() < whole) digits.append(whole - digits.size(), '0');
    // exponent + 1 digits form the whole part, padded with zeros: "1.234e+12" gives
    // "1234000000000.0" and "1.5e+00" gives "1.5".
    text += digits.substr(0, whole) + "." + (digits.size() > whole ? digits.substr(whole) : "0");
  }
  return text;
}

template <typename F>
std::string shortest_float(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Zero is handled here because its magnitude is below 1e-4 and would otherwise take the exponent
  // form.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  std::array<char, 64> buf{};
  // With a format and no precision, to_chars gives the shortest digits that read back to the same
  // F, so a float keeps float-length digits.
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  const std::string_view text(buf.data(), static_cast<size_t>(end - buf.data()));
  const F magnitude = std::fabs(value);
  if (magnitude >= F(1e-4) && magnitude < F(1e16)) return positional(text);
  // "2.5e-05" / "1e+16" become "2.5e-5" / "1e16".
  const auto e = text.find('e');
  // std::stoi drops the exponent's '+' and leading zeros.
  return std::string(text.substr(0, e)) + "e" + std::to_string(std::stoi(std::string(text.substr(e + 1))));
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
  // Room for the text with no escapes and its two quotes; escapes grow the string past that.
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

std::string float_text(double value) { return shortest_float(value); }
std::string float_text(float value) { return shortest_float(value); }

std::string optional_quoted(const std::optional<std::string>& value) {
  return value ? "Some(" + quoted(*value) + ")" : "None";
}


}  // namespace brenvo_agent::util
