/*
 * Gives the phrase a type error uses for a value's kind; an Other value supplies its own phrase
 * through text.
 */
#include "settings/value.hpp"

namespace brenvo_agent::settings {

std::string kind_name(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Boolean: return "a boolean";
    case Value::Kind::Integer: return "an integer";
    case Value::Kind::Float: return "a float";
    case Value::Kind::Text: return "a string";
    case Value::Kind::Table: return "a table";
    case Value::Kind::Array: return "an array";
    case Value::Kind::Other: return value.text;
  }
  // Reached only for a kind outside the enum's listed values.
  return "a value";
}

}  // namespace brenvo_agent::settings
