#pragma once
// What a settings file holds at its top level, in a form shared by every file
// format: only the top-level keys are kept, and nested tables and arrays only as
// their kind, because every setting is a single text or boolean.
#include <expected>
#include <map>
#include <string>

namespace brenvo_agent::settings {

struct Value {
  enum class Kind { Null, Boolean, Integer, Float, Text, Table, Array, Other };
  Kind kind = Kind::Null;
  std::string text;     // Text: the text itself; Other: what it is (e.g. "date-time");
                         // Integer and Float: the number's exact decimal text when the reader has it
  bool boolean = false;  // Boolean
  double number = 0.0;   // Integer and Float; a boolean setting only asks whether it is zero

  static Value null() { return {}; }
  static Value of_bool(bool b) { return {Kind::Boolean, {}, b, 0.0}; }
  static Value of_integer(double n, std::string literal = {}) { return {Kind::Integer, std::move(literal), false, n}; }
  static Value of_float(double n, std::string literal = {}) { return {Kind::Float, std::move(literal), false, n}; }
  static Value of_text(std::string t) { return {Kind::Text, std::move(t), false, 0.0}; }
  static Value table() { return {Kind::Table, {}, false, 0.0}; }
  static Value array() { return {Kind::Array, {}, false, 0.0}; }
  static Value other(std::string what) { return {Kind::Other, std::move(what), false, 0.0}; }
};

// A file's top-level keys. A key given twice keeps its last value.
using Table = std::map<std::string, Value>;

// A reader's result; the error text says what is wrong and where (line, column)
// but never repeats a value, which could be the API key.
using ReadResult = std::expected<Table, std::string>;

// How a value is named in a type error: "a string", "an integer", ...
std::string kind_name(const Value& value);

}  // namespace brenvo_agent::settings
