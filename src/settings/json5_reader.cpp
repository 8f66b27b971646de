// A small reader for JSON5 settings files. The top level is an object; keys are
// identifiers (letters, digits, `_`, `$`, non-ASCII characters; no escapes) or
// strings. Values: strings in single or double quotes with the JSON5 escapes and
// line continuations, numbers (decimal with optional leading or trailing point,
// hex, a leading `+`, Infinity and NaN), true, false, null, and nested objects and
// arrays, which are kept only as their kind. Trailing commas and `//` and `/* */`
// comments are accepted.
#include <string>

#include "settings/format_readers.hpp"
#include "settings/text_scanner.hpp"

namespace brenvo_agent::settings {
namespace {

using Parsed = std::expected<Value, std::string>;
using Done = std::expected<void, std::string>;

class Json5Reader {
 public:
  explicit Json5Reader(std::string_view text) : in_(text) {}
  ReadResult read();

 private:
  Done blanks() { return in_.skip_blanks(false); }
  Done members(Table* out);
  std::expected<std::string, std::string> key();
  Parsed value();
  Parsed nested_value();
  Parsed array();
  std::expected<std::string, std::string> string();
  Done escape(std::string& out);
  Parsed number();

  TextScanner in_;
};

ReadResult Json5Reader::read() {
  if (auto done = blanks(); !done) return Failure(done.error());
  if (!in_.consume('{')) return in_.fail("expected an object at the top level");
  Table table;
  if (auto done = members(&table); !done) return Failure(done.error());
  if (auto done = blanks(); !done) return Failure(done.error());
  if (!in_.at_end()) return in_.fail("unexpected text after the top-level object");
  return table;
}

// The inside of `{ ... }`; members go to `out` when it is given. Consumes the brace.
Done Json5Reader::members(Table* out) {
  for (;;) {
    if (auto done = blanks(); !done) return done;
    if (in_.consume('}')) return {};
    auto name = key();
    if (!name) return Failure(name.error());
    if (auto done = blanks(); !done) return done;
    if (!in_.consume(':')) return in_.fail("expected ':'");
    auto item = value();
    if (!item) return Failure(item.error());
    if (out) (*out)[*name] = std::move(*item);
    if (auto done = blanks(); !done) return done;
    if (!in_.consume(',') && in_.peek() != '}') return in_.fail("expected ',' or '}'");
  }
}

std::expected<std::string, std::string> Json5Reader::key() {
  if (in_.peek() == '"' || in_.peek() == '\'') return string();
  std::string name(in_.identifier(true));
  if (name.empty()) return in_.fail("expected a key");
  return name;
}

Parsed Json5Reader::value() {
  if (auto done = blanks(); !done) return Failure(done.error());
  if (auto entered = in_.enter(); !entered) return Failure(entered.error());
  auto result = nested_value();
  in_.leave();
  return result;
}

Parsed Json5Reader::nested_value() {
  const char c = in_.peek();
  if (c == '"' || c == '\'') {
    auto text = string();
    if (!text) return Failure(text.error());
    return Value::of_text(std::move(*text));
  }
  if (in_.consume('{')) {
    if (auto done = members(nullptr); !done) return Failure(done.error());
    return Value::table();
  }
  if (in_.consume('[')) return array();
  if (in_.consume_word("true")) return Value::of_bool(true);
  if (in_.consume_word("false")) return Value::of_bool(false);
  if (in_.consume_word("null")) return Value::null();
  if (c == '+' || c == '-' || c == '.' || c == 'I' || c == 'N' || (c >= '0' && c <= '9')) return number();
  return in_.fail("expected a value");
}

Parsed Json5Reader::array() {
  for (;;) {
    if (auto done = blanks(); !done) return Failure(done.error());
    if (in_.consume(']')) return Value::array();
    auto item = value();
    if (!item) return item;
    if (auto done = blanks(); !done) return Failure(done.error());
    if (!in_.consume(',') && in_.peek() != ']') return in_.fail("expected ',' or ']'");
  }
}

Done Json5Reader::escape(std::string& out) {
  const char c = in_.peek();
  in_.advance();
  switch (c) {
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'v': out += '\v'; return {};
    case '0':
      if (in_.peek() >= '0' && in_.peek() <= '9') return in_.fail("invalid escape");
      out += '\0';
      return {};
    case '\n': return {};  // line continuation
    case '\r': in_.consume('\n'); return {};
    case 'x': {
      auto byte = in_.hex_digits(2);
      if (!byte) return in_.fail("invalid \\x escape");
      append_utf8(out, *byte);
      return {};
    }
    case 'u': {
      auto unit = in_.hex_digits(4);
      if (unit && *unit >= 0xD800 && *unit <= 0xDBFF && in_.peek() == '\\' && in_.peek(1) == 'u') {
        in_.advance(2);
        auto low = in_.hex_digits(4);
        if (!low || *low < 0xDC00 || *low > 0xDFFF) return in_.fail("invalid surrogate pair");
        unit = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
      }
      if (!unit || !append_utf8(out, *unit)) return in_.fail("invalid \\u escape");
      return {};
    }
    default:
      if (c >= '1' && c <= '9') return in_.fail("invalid escape");
      if (in_.at_end() && c == '\0') return in_.fail("unterminated string");
      out += c;  // any other character stands for itself
      return {};
  }
}

std::expected<std::string, std::string> Json5Reader::string() {
  const char quote = in_.peek();
  in_.advance();
  std::string text;
  for (;;) {
    if (in_.at_end()) return in_.fail("unterminated string");
    const char c = in_.peek();
    if (c == quote) break;
    if (c == '\n' || c == '\r') return in_.fail("line break in string");
    in_.advance();
    if (c == '\\') {
      if (auto done = escape(text); !done) return Failure(done.error());
    } else {
      text += c;
    }
  }
  in_.advance();
  return text;
}

Parsed Json5Reader::number() {
  const bool negative = in_.peek() == '-';
  if (in_.peek() == '+' || in_.peek() == '-') in_.advance();
  if (in_.consume_word("Infinity")) return Value::of_float(negative ? -1.0 / 0.0 : 1.0 / 0.0);
  if (in_.consume_word("NaN")) return Value::of_float(0.0 / 0.0);
  const std::size_t start = in_.position();
  const bool hex = in_.peek() == '0' && (in_.peek(1) == 'x' || in_.peek(1) == 'X');
  while (is_identifier_part(in_.peek(), true) || in_.peek() == '.' ||
         (!hex && (in_.peek() == '+' || in_.peek() == '-') &&
          (in_.slice(start).ends_with('e') || in_.slice(start).ends_with('E')))) {
    in_.advance();
  }
  const std::string_view text = in_.slice(start);
  if (hex) {
    if (!all_digits(text.substr(2), 16)) return in_.fail("invalid number");
    return Value::of_integer(digits_value(text.substr(2), 16));
  }
  if (is_decimal_integer(text)) return Value::of_integer(decimal_value(text), (negative ? "-" : "") + std::string(text));
  if (is_decimal(text)) return Value::of_float(decimal_value(text));
  return in_.fail("invalid number");
}

}  // namespace

ReadResult read_json5(std::string_view text) { return Json5Reader(text).read(); }

}  // namespace brenvo_agent::settings
