// A small reader for RON (Rusty Object Notation) settings files. The top level is
// a struct, optionally named — `( api_key: "k", debug: true, )` or
// `Settings( ... )` — or a map with string keys — `{ "api_key": "k" }`.
// Values: strings with escapes, raw strings (r"..", r#".."#), characters,
// integers (decimal, 0x, 0o, 0b, with `_` separators), floats (with inf and NaN),
// true/false, Some(..)/None, and nested tuples, lists, maps, structs and enum
// variants, which are kept only as their kind. Trailing commas, `//` and nested
// `/* */` comments, and leading `#![...]` attributes are accepted.
#include <algorithm>
#include <string>
#include <utility>

#include "settings/format_readers.hpp"
#include "settings/text_scanner.hpp"

namespace brenvo_agent::settings {
namespace {

constexpr Syntax kRonSyntax{.nested_comments = true, .dollar_in_names = false, .line_breaks_in_strings = true};

class RonReader {
 public:
  explicit RonReader(std::string_view text) : in_(text, kRonSyntax) {}
  ReadResult read();

 private:
  Done blanks() { return in_.skip_blanks(); }
  Done attributes();
  Done fields(bool top, Table& out, int& named, int& unnamed);
  Done map_entries(Table* out);
  Parsed value();
  Parsed nested_value();
  Parsed group(char open);
  Parsed string();
  Parsed raw_string();
  Parsed character();
  Parsed number();
  Parsed word();
  Done escape(std::string& out);
  Done expect(char c);

  TextScanner in_;
};

Done RonReader::expect(char c) {
  if (!in_.consume(c)) return in_.fail(std::string("expected '") + c + "'");
  return {};
}

// `#![enable(...)]` lines select parser extensions; none of them matter for a flat
// set of settings, so they are skipped.
Done RonReader::attributes() {
  for (;;) {
    if (auto done = blanks(); !done) return done;
    if (!(in_.peek() == '#' && in_.peek(1) == '!' && in_.peek(2) == '[')) return {};
    while (!in_.at_end() && in_.peek() != ']') in_.advance();
    if (auto done = expect(']'); !done) return done;
  }
}

ReadResult RonReader::read() {
  if (auto done = attributes(); !done) return Failure(done.error());
  Table table;
  if (in_.consume('{')) {
    if (auto done = map_entries(&table); !done) return Failure(done.error());
  } else {
    in_.identifier();  // an optional struct name
    if (auto done = blanks(); !done) return Failure(done.error());
    if (!in_.consume('(')) return in_.fail("expected a struct '(' or a map '{' at the top level");
    int named = 0, unnamed = 0;
    if (auto done = fields(true, table, named, unnamed); !done) return Failure(done.error());
  }
  if (auto done = blanks(); !done) return Failure(done.error());
  if (!in_.at_end()) return in_.fail("unexpected text after the top-level value");
  return table;
}

// The inside of `( ... )` after the opening parenthesis: `name: value` fields or,
// below the top level, tuple elements. Consumes the closing parenthesis.
Done RonReader::fields(bool top, Table& out, int& named, int& unnamed) {
  return in_.items(')', [&]() -> Done {
    const std::size_t start = in_.position();
    std::string name(in_.identifier());
    if (!name.empty()) {
      if (auto done = blanks(); !done) return done;
      if (!in_.consume(':')) {
        in_.rewind(start);
        name.clear();
      }
    }
    if (name.empty() && top) return in_.fail("expected a field name");
    ++(name.empty() ? unnamed : named);
    auto item = value();
    if (!item) return Failure(item.error());
    if (!name.empty()) out[name] = std::move(*item);
    return {};
  });
}

// The inside of `{ ... }`: any value may be a key, only string keys are kept.
Done RonReader::map_entries(Table* out) {
  const ReadValue read = [this] { return value(); };
  return in_.map_entries(out, read, read);
}

Parsed RonReader::value() {
  return in_.value([this] { return nested_value(); });
}

Parsed RonReader::nested_value() {
  const char c = in_.peek();
  if (c == '"') return string();
  if (c == 'r' && (in_.peek(1) == '"' || (in_.peek(1) == '#' && (in_.peek(2) == '"' || in_.peek(2) == '#')))) {
    return raw_string();
  }
  if (c == '\'') return character();
  if (c == '(' || c == '[' || c == '{') {
    in_.advance();
    return group(c);
  }
  if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9')) return number();
  if (is_identifier_start(c, kRonSyntax.dollar_in_names)) return word();
  return in_.fail("expected a value");
}

Parsed RonReader::group(char open) {
  if (open == '[') return in_.list([this] { return value(); });
  if (open == '{') {
    if (auto done = map_entries(nullptr); !done) return Failure(done.error());
    return Value::table();
  }
  Table ignored;
  int named = 0, unnamed = 0;
  if (auto done = fields(false, ignored, named, unnamed); !done) return Failure(done.error());
  if (named > 0) return Value::table();
  return unnamed > 0 ? Value::array() : Value::null();  // `()` is the unit value
}

// Identifiers: true, false, None, Some(value), inf, NaN, a named struct, a tuple
// struct or an enum variant.
Parsed RonReader::word() {
  const std::size_t start = in_.position();
  const std::string name(in_.identifier());
  if (name == "true" || name == "false") return Value::of_bool(name == "true");
  if (name == "None") return Value::null();
  if (name == "inf" || name == "NaN") {
    in_.rewind(start);
    return number();
  }
  if (auto done = blanks(); !done) return Failure(done.error());
  if (name == "Some") {
    if (auto done = expect('('); !done) return Failure(done.error());
    auto inner = value();
    if (!inner) return inner;
    if (auto done = blanks(); !done) return Failure(done.error());
    in_.consume(',');
    if (auto done = blanks(); !done) return Failure(done.error());
    if (auto done = expect(')'); !done) return Failure(done.error());
    return inner;
  }
  if (in_.consume('(')) return group('(');
  return Value::other("an enum variant");
}

Done RonReader::escape(std::string& out) {
  const char c = in_.peek();
  in_.advance();
  switch (c) {
    case '"': out += '"'; return {};
    case '\'': out += '\''; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case '0': out += '\0'; return {};
    case 'x': {
      auto byte = in_.hex_digits(2);
      if (!byte || *byte > 0x7F) return in_.fail("invalid \\x escape");
      out += static_cast<char>(*byte);
      return {};
    }
    case 'u': {
      std::optional<std::uint32_t> code;
      if (in_.consume('{')) {
        const std::size_t start = in_.position();
        while (!in_.at_end() && in_.peek() != '}' && in_.position() - start < 6) in_.advance();
        auto digits = in_.slice(start);
        if (all_digits(digits, 16) && in_.consume('}')) code = static_cast<std::uint32_t>(digits_value(digits, 16));
      } else {
        code = in_.hex_digits(4);
      }
      if (!code || !append_utf8(out, *code)) return in_.fail("invalid \\u escape");
      return {};
    }
    default: return in_.fail("unknown escape");
  }
}

Parsed RonReader::string() {
  return in_.string([this](std::string& out) { return escape(out); });
}

Parsed RonReader::raw_string() {
  in_.advance();  // r
  std::size_t hashes = 0;
  while (in_.consume('#')) ++hashes;
  if (auto done = expect('"'); !done) return Failure(done.error());
  const std::string close = "\"" + std::string(hashes, '#');
  const std::size_t start = in_.position();
  for (;;) {
    if (in_.at_end()) return in_.fail("unterminated raw string");
    const std::size_t here = in_.position();
    in_.advance(close.size());
    if (in_.slice(here) == close) return Value::of_text(std::string(in_.slice(start).substr(0, here - start)));
    in_.rewind(here + 1);
  }
}

// A character literal holds one character (or one escape); it is read as a text.
Parsed RonReader::character() {
  in_.advance();
  std::string text;
  if (in_.consume('\\')) {
    if (auto done = escape(text); !done) return Failure(done.error());
  } else if (!in_.at_end() && in_.peek() != '\'') {
    do {
      text += in_.peek();
      in_.advance();
    } while (!in_.at_end() && (static_cast<unsigned char>(in_.peek()) & 0xC0) == 0x80);
  }
  if (text.empty() || !in_.consume('\'')) return in_.fail("invalid character literal");
  return Value::of_text(std::move(text));
}

Parsed RonReader::number() {
  const bool negative = in_.sign();
  if (auto named = in_.named_float(negative, "inf", "NaN")) return *named;
  const std::string_view written = in_.number_text(in_.peek() == '0' && in_.peek(1) == 'x');
  if (written.starts_with('_')) return in_.fail("invalid number");
  std::string literal(written);
  std::erase(literal, '_');  // digit separators
  const std::string_view text = literal;
  for (auto [prefix, base] : {std::pair{"0x", 16}, std::pair{"0o", 8}, std::pair{"0b", 2}}) {
    if (text.starts_with(prefix)) return in_.integer_in_base(text.substr(2), base);
  }
  return in_.decimal(text, negative);
}

}  // namespace

ReadResult read_ron(std::string_view text) { return RonReader(text).read(); }

}  // namespace brenvo_agent::settings
