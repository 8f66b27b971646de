#pragma once
// A cursor over a settings file's text for the hand-written readers (RON, JSON5):
// blanks and comments, error texts with line and column, a nesting guard, and the
// scanning the two formats share: comma-separated lists and maps, quoted strings
// and number literals. Each reader keeps only its own value syntax and escapes.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "settings/value.hpp"

namespace brenvo_agent::settings {

using Failure = std::unexpected<std::string>;
using Parsed = std::expected<Value, std::string>;
using Done = std::expected<void, std::string>;
using ReadValue = std::function<Parsed()>;
// Reads what follows a backslash in a string, appending what it stands for.
using ReadEscape = std::function<Done(std::string&)>;

// Where the two formats differ at the level of characters.
struct Syntax {
  bool nested_comments = false;  // `/* /* */ */` nests (RON) rather than ending at the first `*/`
  bool dollar_in_names = false;  // `$` is an identifier character (JSON5)
  bool line_breaks_in_strings = false;  // a quoted string may run over lines (RON)
};

class TextScanner {
 public:
  // Nesting deeper than this is refused, so a hostile file cannot exhaust the stack.
  static constexpr int kMaxDepth = 32;

  TextScanner(std::string_view text, Syntax syntax);  // a leading byte-order mark is skipped

  bool at_end() const { return pos_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  void advance(std::size_t count = 1) { pos_ = pos_ + count < text_.size() ? pos_ + count : text_.size(); }
  bool consume(char c);
  bool consume_word(std::string_view word);  // the word, not followed by an identifier character
  std::size_t position() const { return pos_; }
  void rewind(std::size_t position) { pos_ = position; }
  std::string_view slice(std::size_t from) const { return text_.substr(from, pos_ - from); }

  // Skips whitespace, `//` line comments and `/* */` block comments; fails on an
  // unterminated block comment.
  Done skip_blanks();

  // "<what> at line L column C" for the current position.
  std::string error(std::string_view what) const;
  Failure fail(std::string_view what) const { return Failure(error(what)); }

  // One value read by `read` after the blanks before it; nesting deeper than
  // kMaxDepth fails instead.
  Parsed value(const ReadValue& read);
  // Items separated by commas, each read by `item`, up to and including `close`;
  // a trailing comma is allowed.
  Done items(char close, const std::function<Done()>& item);
  // The values of a list after its opening bracket, kept only as the list's kind.
  Parsed list(const ReadValue& read);
  // `key: value` entries after a map's opening brace, up to its closing one. The
  // entries whose key is a text go to `out` when it is given, the others are dropped.
  Done map_entries(Table* out, const ReadValue& key, const ReadValue& value);

  // A string in the quotes found at the cursor, as a text value.
  Parsed string(const ReadEscape& escape);

  // Number literals: the sign (true for '-'), then the format's words for
  // infinity and not-a-number, then the literal's characters (letters, digits,
  // '_', '.', and a sign after an exponent's 'e' when not `hex`), then its value.
  bool sign();
  std::optional<Value> named_float(bool negative, std::string_view infinity, std::string_view nan);
  std::string_view number_text(bool hex);
  Parsed integer_in_base(std::string_view digits, int base) const;
  // An integer keeps its text, with the sign, so that it shows as written.
  Parsed decimal(std::string_view text, bool negative) const;

  // Reads exactly `count` hex digits; nullopt when fewer are there.
  std::optional<std::uint32_t> hex_digits(std::size_t count);
  // Reads identifier characters (`$` only when the syntax allows it); empty when none.
  std::string_view identifier();

 private:
  std::size_t blank_length() const;
  std::string_view text_;
  Syntax syntax_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

bool is_identifier_start(char c, bool allow_dollar);
bool is_identifier_part(char c, bool allow_dollar);

// Appends the UTF-8 form of a code point; false for surrogates and values past U+10FFFF.
bool append_utf8(std::string& out, std::uint32_t code_point);

// Number literal shapes, without sign. A decimal is digits with an optional
// point and an optional exponent, at least one digit before the exponent.
bool is_decimal(std::string_view text);
bool is_decimal_integer(std::string_view text);
bool all_digits(std::string_view text, int base);  // non-empty, every character a digit of `base`
// The value of digits in `base` as a double; only whether it is zero must be exact.
double digits_value(std::string_view digits, int base);
// The value of a text for which is_decimal holds. Past the range of a double it is
// still zero exactly when every digit before the exponent is zero.
double decimal_value(std::string_view text);

}  // namespace brenvo_agent::settings
