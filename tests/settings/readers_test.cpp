// The hand-written RON and JSON5 readers, and how every reader copes with broken input.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "settings/format_readers.hpp"

namespace {

using namespace brenvo_agent::settings;
using Kind = Value::Kind;

// A row of the value table. `kind` is always checked, `expected_text` only for Text and Other, and
// `number` only for Integer and Float, so the other fields may stay at their defaults.
struct ValueCase {
  const char* format;  // "ron" or "json5"
  std::string text;    // a document whose key `v` holds the value
  Kind kind;
  std::string expected_text = {};  // for Text
  // NaN never equals itself, so a NaN here is checked with isnan instead of EXPECT_EQ.
  double number = 0;               // for Integer and Float; NaN matches NaN
};

// Anything but "ron" goes to the JSON5 reader.
ReadResult read(std::string_view format, std::string_view text) {
  return format == "ron" ? read_ron(text) : read_json5(text);
}

// Rows to note: Some(Some(...)) unwraps to the inner text, None and () both read as Null, a tuple
// reads as Array and a named struct as Table, and a bare variant name is Other with a describing
// text. RON block comments nest, while JSON5's end at the first closing mark. A RON map with
// non-text keys still reads. In JSON5 an unknown escape keeps its letter and \0 gives a NUL byte,
// which is why that expected string is built with an explicit length of 2.
const ValueCase kValues[] = {
    {"ron", R"((v: "a\"b\\c\n\t\u{1F600}\u00e9\x41"))", Kind::Text, "a\"b\\c\n\t\xF0\x9F\x98\x80\xC3\xA9" "A"},
    {"ron", R"((v: r##"raw "# quote"##))", Kind::Text, "raw \"# quote"},
    {"ron", "(v: 'x')", Kind::Text, "x"},
    {"ron", "(v: '\xC3\xA9')", Kind::Text, "\xC3\xA9"},
    {"ron", "(v: Some(Some(\"in\")))", Kind::Text, "in"},
    {"ron", "(v: None)", Kind::Null},
    {"ron", "(v: ())", Kind::Null},
    {"ron", "(v: 1_000)", Kind::Integer, {}, 1000},
    {"ron", "(v: -0x1F)", Kind::Integer, {}, 31},
    {"ron", "(v: 0b0)", Kind::Integer, {}, 0},
    {"ron", "(v: 0o17)", Kind::Integer, {}, 15},
    {"ron", "(v: 1.5e3)", Kind::Float, {}, 1500},
    {"ron", "(v: .0)", Kind::Float, {}, 0},
    {"ron", "(v: 1e-999)", Kind::Float, {}, 1},  // not zero, though below a double's range
    {"ron", "(v: -inf)", Kind::Float, {}, -INFINITY},
    {"ron", "(v: NaN)", Kind::Float, {}, NAN},
    {"ron", "(v: false)", Kind::Boolean},
    {"ron", "(v: [1, (a: 2), {\"k\": [3]},])", Kind::Array},
    {"ron", "(v: Point(x: 1))", Kind::Table},
    {"ron", "(v: (1, \"two\"))", Kind::Array},
    {"ron", "(v: Variant)", Kind::Other, "an enum variant"},
    {"ron", "( /* a /* nested */ comment */ v // line\n : 1 )", Kind::Integer, {}, 1},
    {"ron", "\xEF\xBB\xBF(v: 1)", Kind::Integer, {}, 1},
    {"ron", "{\"v\": 1, 2: \"not a text key\", (): 3,}", Kind::Integer, {}, 1},
    {"ron", "(v: \"two\nlines\")", Kind::Text, "two\nlines"},
    {"json5", R"({v: 'it\'s \x41\u00e9\uD83D\uDE00 \
continued'})", Kind::Text, "it's A\xC3\xA9\xF0\x9F\x98\x80 continued"},
    {"json5", R"({"v": "\q\0"})", Kind::Text, std::string("q\0", 2)},
    {"json5", "{'v': null}", Kind::Null},
    {"json5", "{v: 0xFF}", Kind::Integer, {}, 255},
    {"json5", "{v: -0x0}", Kind::Integer, {}, 0},
    {"json5", "{v: .5}", Kind::Float, {}, 0.5},
    {"json5", "{v: 5.}", Kind::Float, {}, 5},
    {"json5", "{v: +1e2}", Kind::Float, {}, 100},
    {"json5", "{v: -Infinity}", Kind::Float, {}, -INFINITY},
    {"json5", "{v: NaN}", Kind::Float, {}, NAN},
    {"json5", "{v: true,}", Kind::Boolean},
    {"json5", "{v: {a: [1, 2,], b: {},},}", Kind::Table},
    {"json5", "{$x: 1, _y: 2, v: [],}", Kind::Array},
    {"json5", "/* lead */ {v // key\n : 1 /* after */ } // end", Kind::Integer, {}, 1},
    {"json5", "{v: /* a /* comment ends at the first */ 1}", Kind::Integer, {}, 1},
};

TEST(SettingsReaders, RonAndJson5Values) {
  for (const auto& c : kValues) {
    SCOPED_TRACE(std::string(c.format) + ": " + c.text);
    auto table = read(c.format, c.text);
    ASSERT_TRUE(table.has_value()) << table.error();
    // Besides its kind, each value must appear exactly once under `v`.
    ASSERT_EQ(table->count("v"), 1u);
    const Value& v = table->at("v");
    EXPECT_EQ(v.kind, c.kind);
    if (c.kind == Kind::Text || c.kind == Kind::Other) {
      EXPECT_EQ(v.text, c.expected_text);
    }
    if (c.kind == Kind::Integer || c.kind == Kind::Float) {
      // NaN rows compare with isnan because NaN never equals itself.
      if (std::isnan(c.number)) {
        EXPECT_TRUE(std::isnan(v.number));
      } else {
        EXPECT_EQ(v.number, c.number);
      }
    }
  }
}

// Both readers keep the last of duplicate keys, and the kind changes with it, here from Integer to
// Text. In JSON5 a quoted and a bare key name count as the same key.
TEST(SettingsReaders, LaterDuplicateKeyWins) {
  EXPECT_EQ(read_ron("(v: 1, v: \"b\")")->at("v").text, "b");
  EXPECT_EQ(read_json5("{v: 1, 'v': 'b'}")->at("v").text, "b");
}

// Every one of these must give an error, not a crash, a hang or a table.
const std::vector<std::pair<const char*, std::string>> kMalformed = {
    {"ron", ""},
    {"ron", "\xEF\xBB\xBF"},
    {"ron", "[1]"},
    {"ron", "\"text\""},
    {"ron", "(1, 2)"},
    {"ron", "(v 1)"},
    {"ron", "(v: )"},
    {"ron", "(v: 1"},
    {"ron", "(v: 1,,)"},
    {"ron", "(v: 1) extra"},
    {"ron", "{\"v\" 1}"},
    {"ron", "(v: \"open)"},
    {"ron", "(v: \"\\q\")"},
    {"ron", "(v: \"\\u{110000}\")"},
    {"ron", "(v: \"\\u{D800}\")"},
    {"ron", "(v: \"\\u{}\")"},
    {"ron", "(v: \"\\x80\")"},
    {"ron", "(v: \"\\"},
    {"ron", "(v: r#\"never closed\")"},
    {"ron", "(v: '')"},
    {"ron", "(v: 'ab')"},
    {"ron", "(v: 0x)"},
    {"ron", "(v: 0xG1)"},
    {"ron", "(v: 1e)"},
    {"ron", "(v: --1)"},
    {"ron", "(v: 1.2.3)"},
    {"ron", "(v: -_1)"},
    {"ron", "(v: 0x_)"},
    {"ron", "(v: Some(1, 2))"},
    {"ron", "(v: [1 2])"},
    {"ron", "(v: 1) /* open comment"},
    {"ron", "#![enable(x)"},
    {"ron", "($v: 1)"},
    {"ron", "(v: 1 /* nested /* comment */)"},
    {"ron", "(v: " + std::string(100000, '[')},
    {"ron", "(v: " + std::string(100000, '(') + std::string(100000, ')') + ")"},
    {"json5", ""},
    {"json5", "[]"},
    {"json5", "'text'"},
    {"json5", "{v}"},
    {"json5", "{v: }"},
    {"json5", "{v: 1"},
    {"json5", "{v: 1 w: 2}"},
    {"json5", "{v: 1,,}"},
    {"json5", "{,}"},
    {"json5", "{v: 1} {}"},
    {"json5", "{1: 2}"},
    {"json5", "{v: 'open}"},
    {"json5", "{v: 'line\nbreak'}"},
    {"json5", "{v: '\\uD800'}"},
    {"json5", "{v: '\\uDC00'}"},
    {"json5", "{v: '\\uD800\\u0041'}"},
    {"json5", "{v: '\\u12'}"},
    {"json5", "{v: '\\x4'}"},
    {"json5", "{v: '\\01'}"},
    {"json5", "{v: '\\"},
    {"json5", "{v: 0x}"},
    {"json5", "{v: 1e+}"},
    {"json5", "{v: Infinit}"},
    {"json5", "{v: undefined}"},
    {"json5", "{v: .}"},
    {"json5", "{v: 1} /* open comment"},
    {"json5", "{v: " + std::string(100000, '[')},
    {"json5", "{v: " + std::string(100000, '{')},
};

// Each entry must end in an error whose text gives a position. That includes the 100000-deep
// bracket and paren inputs, which must fail rather than exhaust the stack or hang.
TEST(SettingsReaders, MalformedInputIsAnErrorWithAPosition) {
  for (const auto& [format, text] : kMalformed) {
    // Only the first 40 characters go into the trace, since some inputs are 100000 characters
    // long.
    SCOPED_TRACE(std::string(format) + ": " + text.substr(0, 40));
    auto table = read(format, text);
    ASSERT_FALSE(table.has_value());
    EXPECT_NE(table.error().find(" at line "), std::string::npos) << table.error();
  }
}

TEST(SettingsReaders, ErrorNamesLineAndColumn) {
  // Columns count from 1: in "  w: ?" the ? is at column 6. In the RON case the two-byte character
  // counts as one column, which puts the x at column 10 rather than 11.
  EXPECT_EQ(read_json5("{\n  v: 1,\n  w: ?\n}").error(), "expected a value at line 3 column 6");
  EXPECT_EQ(read_ron("(\n  v: \"\xC3\xA9\" x\n)").error(), "expected ',' or ')' at line 2 column 10");
  EXPECT_EQ(read_ron("(v: 1e+5x, w: 1)").error(), "invalid number at line 1 column 10");
  // In a hex literal `e` is a digit, so a sign after it ends the number.
  EXPECT_EQ(read_json5("{v: 0x1e+5}").error(), "expected ',' or '}' at line 1 column 9");
}

// Every prefix of a valid document either reads or fails; none may crash.
TEST(SettingsReaders, EveryPrefixOfAValidDocumentReadsOrFails) {
  // Each reader is paired with a document that uses its escapes, nesting, comments and, for YAML,
  // anchors. The whole document must read.
  const std::pair<ReadResult (*)(std::string_view), std::string> documents[] = {
      {read_toml, "api_key = \"k\\u00e9\" # c\ndebug = true\n[t]\na = [1, {b = 2}]\n"},
      {read_json, R"({"api_key": "k\u00e9", "debug": [1, {"b": null}], "n": -1.5e3})"},
      {read_yaml, "api_key: 'k'\ndebug: &a [1, {b: 2}]\nx: *a\ny: |\n  text\n"},
      {read_ini, "api_key = \"k\"\n; c\n[s]\nx = 1\n"},
      {read_ron, "#![enable(implicit_some)]\nS(api_key: r#\"k\"#, d: Some([1, (a: 'c')]), e: \"\\u{e9}\", f: -1_0.5e-3,)"},
      {read_json5, "{api_key: 'k\\u00e9\\\nx', d: [0x1F, .5, +Infinity, {a: null,},], /* c */ e: \"\\x41\",}"},
  };
  for (const auto& [reader, document] : documents) {
    ASSERT_TRUE(reader(document).has_value()) << document << ": " << reader(document).error();
    // Results of the shorter prefixes are discarded. Only a crash or a hang on a cut-off document
    // fails the test, since any error or table is acceptable.
    for (std::size_t length = 0; length < document.size(); ++length) (void)reader(document.substr(0, length));
  }
}

}  // namespace
