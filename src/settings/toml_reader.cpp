// TOML files through toml++.
#include <toml++/toml.h>

#include <fmt/format.h>

#include "settings/format_readers.hpp"

namespace brenvo_agent::settings {
namespace {

// Nested tables and arrays keep only their kind; dates and times become Other carrying the phrase
// a type error shows.
Value from_node(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return Value::of_text(std::string(*node.as_string()));
    case toml::node_type::integer: {
      const auto n = node.as_integer()->get();
      // The 64-bit integer may round in the double, but std::to_string keeps its exact decimal
      // text.
      return Value::of_integer(static_cast<double>(n), std::to_string(n));
    }
    case toml::node_type::floating_point: return Value::of_float(node.as_floating_point()->get());
    case toml::node_type::boolean: return Value::of_bool(node.as_boolean()->get());
    case toml::node_type::table: return Value::table();
    case toml::node_type::array: return Value::array();
    case toml::node_type::date: return Value::other("a date");
    case toml::node_type::time: return Value::other("a time");
    case toml::node_type::date_time: return Value::other("a date-time");
    default: return Value::other("an unknown value");
  }
}

}  // namespace

ReadResult read_toml(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& error) {
    // toml++ positions are already 1-based, giving the same "at line L column C" form as
    // TextScanner's errors.
    return std::unexpected(fmt::format("{} at line {} column {}", error.description(), error.source().begin.line,
                                       error.source().begin.column));
  }
  Table table;
  // Only the root's own entries are taken; nested content is reduced by from_node.
  for (const auto& [key, node] : root) table[std::string(key.str())] = from_node(node);
  return table;
}

}  // namespace brenvo_agent::settings
