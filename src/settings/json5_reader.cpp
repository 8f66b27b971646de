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

constexpr Syntax kJson5Syntax{.nested_comments = false, .dollar_in_names = true, .line_breaks_in_strings = false};

class Json5Reader {
 public:
  explicit Json5Reader(std::string_view text) : in_(text, kJson5Syntax) {}
  ReadResult read();

 private:
  Done blanks() { return in_.skip_blanks(); }
  Done members(Table* out);
  Parsed key();
  Parsed value();
  Parsed nested_value();
  Parsed string();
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
  return in_.map_entries(out, [this] { return key(); }, [this] { return value(); });
}

// A key is a text: quoted, or an identifier without quotes.
Parsed Json5Reader::key() {
  if (in_.peek() == '"' || in_.peek() == '\'') return string();
  std::string name(in_.identifier());
  if (name.empty()) return in_.fail("expected a key");
  return Value::of_text(std::move(name));
}

Parsed Json5Reader::value() {
  return in_.value([this] { return nested_value(); });
}

Parsed Json5Reader::nested_value() {
  const char c = in_.peek();
  if (c == '"' || c == '\'') return string();
  if (in_.consume('{')) {
    if (auto done = members(nullptr); !done) return Failure(done.error());
    return Value::table();
  }
  if (in_.consume('[')) return in_.list([this] { return value(); });
  if (in_.consume_word("true")) return Value::of_bool(true);
  if (in_.consume_word("false")) return Value::of_bool(false);
  if (in_.consume_word("null")) return Value::null();
  if (c == '+' || c == '-' || c == '.' || c == 'I' || c == 'N' || (c >= '0' && c <= '9')) return number();
  return in_.fail("expected a value");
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

Parsed Json5Reader::string() {
  return in_.string([this](std::string& out) { return escape(out); });
}

Parsed Json5Reader::number() {
  const bool negative = in_.sign();
  if (auto named = in_.named_float(negative, "Infinity", "NaN")) return *named;
  const bool hex = in_.peek() == '0' && (in_.peek(1) == 'x' || in_.peek(1) == 'X');
  const std::string_view text = in_.number_text(hex);
  if (hex) return in_.integer_in_base(text.substr(2), 16);
  return in_.decimal(text, negative);
}

}  // namespace

ReadResult read_json5(std::string_view text) { return Json5Reader(text).read(); }

}  // namespace brenvo_agent::settings
