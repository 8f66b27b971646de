/*
 * Implements the shared cursor over a settings file's text. The position only moves through
 * advance and rewind; advance clamps at the end, so peek gives '\0' past the end instead of
 * reading out of range. Readers call value for each value, which skips blanks and guards the depth
 * before running the reader's own function; list and map_entries both run on items, which drives
 * the comma loop. Every failure text comes from error at the current position, so where the cursor
 * stands when fail is called decides the line and column reported. Number helpers first take the
 * literal's raw text, then check its shape against a base.
 */
#include "settings/text_scanner.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace brenvo_agent::settings {

TextScanner::TextScanner(std::string_view text, Syntax syntax) : text_(text), syntax_(syntax) {
  // Starting past the byte-order mark keeps the first read from seeing it; error still scans from
  // offset zero and counts the mark as one column.
  if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

bool TextScanner::consume(char c) {
  if (at_end() || peek() != c) return false;
  advance();
  return true;
}

bool TextScanner::consume_word(std::string_view word) {
  // peek(word.size()) looks just past the word, so "Infinityx" does not match "Infinity"; at the
  // end of text it gives '\0', which is no identifier character.
  if (!text_.substr(pos_).starts_with(word) || is_identifier_part(peek(word.size()), true)) return false;
  advance(word.size());
  return true;
}

// ASCII whitespace, no-break space, byte-order mark, line and paragraph separators.
std::size_t TextScanner::blank_length() const {
  switch (peek()) {
    case ' ': case '\t': case '\n': case '\r': case '\v': case '\f': return 1;
    default: break;
  }
  // The multi-byte blanks are matched as their UTF-8 byte sequences; a length of 0 lets
  // skip_blanks try comments next.
  const auto rest = text_.substr(pos_);
  if (rest.starts_with("\xC2\xA0")) return 2;
  if (rest.starts_with("\xEF\xBB\xBF") || rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
  return 0;
}

Done TextScanner::skip_blanks() {
  for (;;) {
    if (auto length = blank_length()) {
      advance(length);
    } else if (peek() == '/' && peek(1) == '/') {
      while (!at_end() && peek() != '\n') advance();
    } else if (peek() == '/' && peek(1) == '*') {
      // The opening position is kept so an unterminated comment is reported where it began, not at
      // the end of the file.
      const std::size_t start = pos_;
      advance(2);
      int open = 1;
      while (open > 0) {
        if (at_end()) {
          pos_ = start;
          return fail("unterminated block comment");
        }
        if (peek() == '*' && peek(1) == '/') {
          --open;
          advance(2);
        } else if (syntax_.nested_comments && peek() == '/' && peek(1) == '*') {
          ++open;
          advance(2);
        } else {
          advance();
        }
      }
    } else {
      // Anything else, including the end of text, stops without consuming.
      return {};
    }
  }
}

std::string TextScanner::error(std::string_view what) const {
  // Line and column are found by rescanning from the start, which only happens when an error text
  // is built.
  std::size_t line = 1, column = 1;
  // Bytes of the form 10xxxxxx are UTF-8 continuation bytes and add no column, so "é" moves the
  // column by one.
  for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return fmt::format("{} at line {} column {}", what, line, column);
}

Parsed TextScanner::value(const ReadValue& read) {
  if (auto done = skip_blanks(); !done) return Failure(done.error());
  // The check comes before the increment: with kMaxDepth 32, the 33rd value nested inside the
  // others fails.
  if (depth_ >= kMaxDepth) return fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
  ++depth_;
  auto result = read();
  // The decrement runs after a failed read as well, so depth_ counts only the values still open.
  --depth_;
  return result;
}

Done TextScanner::items(char close, const std::function<Done()>& item) {
  for (;;) {
    // Blanks are skipped before looking for close, so "[ ]" ends at once and "[1, ]" ends on the
    // turn after the comma.
    if (auto done = skip_blanks(); !done) return done;
    if (consume(close)) return {};
    if (auto done = item(); !done) return done;
    if (auto done = skip_blanks(); !done) return done;
    // A comma may be missing only right before close, which the next turn consumes; in "[1 2]" the
    // '2' fails with "expected ',' or ']'".
    if (!consume(',') && peek() != close) return fail(fmt::format("expected ',' or '{}'", close));
  }
}

Parsed TextScanner::list(const ReadValue& read) {
  // Each item is read only to check it and move past it; its value is dropped.
  auto done = items(']', [&]() -> Done {
    auto item = read();
    if (!item) return Failure(item.error());
    return {};
  });
  if (!done) return Failure(done.error());
  return Value::array();
}

Done TextScanner::map_entries(Table* out, const ReadValue& key, const ReadValue& value) {
  return items('}', [&]() -> Done {
    auto name = key();
    if (!name) return Failure(name.error());
    if (auto done = skip_blanks(); !done) return done;
    if (!consume(':')) return fail("expected ':'");
    auto item = value();
    if (!item) return Failure(item.error());
    // A repeated key overwrites, so the last one wins; a key that is not text, or a null out,
    // still reads and checks the entry but keeps nothing.
    if (out && name->kind == Value::Kind::Text) (*out)[name->text] = std::move(*item);
    return {};
  });
}

Parsed TextScanner::string(const ReadEscape& escape) {
  // The same character closes the string, so a string opened with ' may hold " unescaped.
  const char quote = peek();
  advance();
  std::string text;
  for (;;) {
    if (at_end()) return fail("unterminated string");
    const char c = peek();
    if (c == quote) break;
    if (!syntax_.line_breaks_in_strings && (c == '\n' || c == '\r')) return fail("line break in string");
    advance();
    // The backslash is already consumed, so escape starts at the character after it.
    if (c != '\\') {
      text += c;
    } else if (auto done = escape(text); !done) {
      return Failure(done.error());
    }
  }
  advance();
  return Value::of_text(std::move(text));
}

// A '+' is consumed too but gives false, the same as no sign.
bool TextScanner::sign() {
  const bool negative = peek() == '-';
  if (peek() == '+' || peek() == '-') advance();
  return negative;
}

std::optional<Value> TextScanner::named_float(bool negative, std::string_view infinity, std::string_view nan) {
  // The sign applies to infinity only; not-a-number ignores it.
  if (consume_word(infinity)) return Value::of_float(negative ? -HUGE_VAL : HUGE_VAL);
  if (consume_word(nan)) return Value::of_float(std::numeric_limits<double>::quiet_NaN());
  return std::nullopt;
}

std::string_view TextScanner::number_text(bool hex) {
  const std::size_t start = pos_;
  // A sign belongs to the literal only right after 'e' or 'E', so "1e-5" is one literal and "1-5"
  // stops at the '-'; in hex 'e' is a digit, hence the !hex test.
  const auto after_exponent = [&] { return slice(start).ends_with('e') || slice(start).ends_with('E'); };
  // Letters and '_' are taken too, so "12ab" is read whole and refused as one literal by the shape
  // checks.
  while (is_identifier_part(peek(), syntax_.dollar_in_names) || peek() == '.' ||
         (!hex && (peek() == '+' || peek() == '-') && after_exponent())) {
    advance();
  }
  return slice(start);
}

Parsed TextScanner::integer_in_base(std::string_view digits, int base) const {
  // all_digits refuses empty text, so no digits at all is an invalid number.
  if (!all_digits(digits, base)) return fail("invalid number");
  return Value::of_integer(digits_value(digits, base));
}

Parsed TextScanner::decimal(std::string_view text, bool negative) const {
  // The integer keeps its text with the sign, so "-007" shows as written; a float keeps no text.
  if (is_decimal_integer(text)) return Value::of_integer(decimal_value(text), (negative ? "-" : "") + std::string(text));
  if (is_decimal(text)) return Value::of_float(decimal_value(text));
  return fail("invalid number");
}

std::optional<std::uint32_t> TextScanner::hex_digits(std::size_t count) {
  // substr stops at the end of text, so with too few characters left the bounds check refuses even
  // a run that is all hex.
  if (!all_digits(text_.substr(pos_, count), 16) || pos_ + count > text_.size()) return std::nullopt;
  auto value = static_cast<std::uint32_t>(digits_value(text_.substr(pos_, count), 16));
  advance(count);
  return value;
}

std::string_view TextScanner::identifier() {
  const std::size_t start = pos_;
  // A leading digit gives an empty result with the cursor unmoved.
  if (!is_identifier_start(peek(), syntax_.dollar_in_names)) return {};
  while (!at_end() && is_identifier_part(peek(), syntax_.dollar_in_names)) advance();
  return text_.substr(start, pos_ - start);
}

bool is_identifier_start(char c, bool allow_dollar) {
  // Every byte from 0x80 up counts, so each byte of a UTF-8 encoded character passes without
  // decoding.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (allow_dollar && c == '$') ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool is_identifier_part(char c, bool allow_dollar) {
  return is_identifier_start(c, allow_dollar) || (c >= '0' && c <= '9');
}

bool append_utf8(std::string& out, std::uint32_t cp) {
  // Surrogate halves have no UTF-8 form of their own, and code points end at U+10FFFF.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // For U+00E9: 0xE9 >> 6 is 3, giving 0xC3, and 0xE9 & 0x3F is 0x29, giving 0xA9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return true;
}

namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Letters stand for 10 to 35, so 'f' is 15: a digit in base 16, refused in base 10.
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 exceeds every base, so '.', '_', signs and other characters are never digits.
  return 99;
}

}  // namespace

bool all_digits(std::string_view text, int base) {
  if (text.empty()) return false;
  for (char c : text) {
    if (digit_value(c) >= base) return false;
  }
  return true;
}

double digits_value(std::string_view digits, int base) {
  double value = 0;
  // In a double, long runs of digits may round, but any nonzero digit keeps the result nonzero,
  // even once it grows to infinity.
  for (char c : digits) value = value * base + digit_value(c);
  return value;
}

double decimal_value(std::string_view text) {
  double value = 0;
  // Past a double's range from_chars reports result_out_of_range and leaves value as it was, so
  // the fallback below only tells zero from nonzero.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc()) return value;
  auto mantissa = text.substr(0, text.find_first_of("eE"));
  // "1e999" and "1e-999" give 1.0 since the mantissa has a nonzero digit; "0.00e999" gives 0.0.
  return mantissa.find_first_of("123456789") == std::string_view::npos ? 0.0 : 1.0;
}

bool is_decimal_integer(std::string_view text) { return all_digits(text, 10); }

bool is_decimal(std::string_view text) {
  auto mantissa = text.substr(0, text.find_first_of("eE"));
  if (mantissa.size() < text.size()) {
    auto exponent = text.substr(mantissa.size() + 1);
    // One sign after the exponent letter is allowed; "1e+" leaves an empty exponent and fails.
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.remove_prefix(1);
    if (!all_digits(exponent, 10)) return false;
  }
  auto point = mantissa.find('.');
  if (point == std::string_view::npos) return all_digits(mantissa, 10);
  auto whole = mantissa.substr(0, point), fraction = mantissa.substr(point + 1);
  // Either side of the point may be empty, so "5." and ".5" pass, but a lone "." does not.
  if (whole.empty() && fraction.empty()) return false;
  return (whole.empty() || all_digits(whole, 10)) && (fraction.empty() || all_digits(fraction, 10));
}

}  // namespace brenvo_agent::settings
