#pragma once
// A cursor over a settings file's text for the hand-written readers (RON, JSON5):
// blanks and comments, error texts with line and column, a nesting guard, and the
// pieces of string and number literals the two formats share.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brenvo_agent::settings {

using Failure = std::unexpected<std::string>;

class TextScanner {
 public:
  // Nesting deeper than this is refused, so a hostile file cannot exhaust the stack.
  static constexpr int kMaxDepth = 32;

  explicit TextScanner(std::string_view text);  // a leading byte-order mark is skipped

  bool at_end() const { return pos_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  void advance(std::size_t count = 1) { pos_ = pos_ + count < text_.size() ? pos_ + count : text_.size(); }
  bool consume(char c);
  bool consume_word(std::string_view word);  // the word, not followed by an identifier character
  std::size_t position() const { return pos_; }
  void rewind(std::size_t position) { pos_ = position; }
  std::string_view slice(std::size_t from) const { return text_.substr(from, pos_ - from); }

  // Skips whitespace, `//` line comments and `/* */` block comments (nested ones
  // when `nested_block_comments`); fails on an unterminated block comment.
  std::expected<void, std::string> skip_blanks(bool nested_block_comments);

  // "<what> at line L column C" for the current position.
  std::string error(std::string_view what) const;
  Failure fail(std::string_view what) const { return Failure(error(what)); }

  // Depth guard for recursive values: enter() fails beyond kMaxDepth.
  std::expected<void, std::string> enter();
  void leave() { --depth_; }

  // Reads exactly `count` hex digits; nullopt when fewer are there.
  std::optional<std::uint32_t> hex_digits(std::size_t count);
  // Reads `[A-Za-z_$0-9]` and bytes of non-ASCII characters; empty when none.
  std::string_view identifier(bool allow_dollar);

 private:
  std::size_t blank_length() const;
  std::string_view text_;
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
