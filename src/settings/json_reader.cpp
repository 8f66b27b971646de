// JSON files through nlohmann-json.
#include <nlohmann/json.hpp>

#include <string>

#include "settings/format_readers.hpp"

namespace brenvo_agent::settings {
namespace {

Value from_json(const nlohmann::json& node) {
  switch (node.type()) {
    case nlohmann::json::value_t::string: return Value::of_text(node.get<std::string>());
    case nlohmann::json::value_t::boolean: return Value::of_bool(node.get<bool>());
    case nlohmann::json::value_t::number_integer:
    // Integers keep dump()'s exact digits next to the double, so a key of many digits survives
    // even where the double would round it.
    case nlohmann::json::value_t::number_unsigned: return Value::of_integer(node.get<double>(), node.dump());
    case nlohmann::json::value_t::number_float: return Value::of_float(node.get<double>());
    // Nested objects and arrays keep only their kind, and their contents are dropped.
    case nlohmann::json::value_t::object: return Value::table();
    case nlohmann::json::value_t::array: return Value::array();
    default: return Value::null();
  }
}

// The library's message ends with "; last read: '...'", which repeats the file's
// text and could hold the API key: it is cut off.
std::string without_echo(const char* what) {
  std::string message = what;
  if (auto at = message.find("; last read:"); at != std::string::npos) message.resize(at);
  // A message such as "[json.exception.parse_error.101] parse error ..." loses its bracketed
  // prefix and the space after it.
  if (auto at = message.find("] "); message.starts_with("[json.exception.") && at != std::string::npos) {
    message.erase(0, at + 2);
  }
  return message;
}

}  // namespace

ReadResult read_json(std::string_view text) {
  nlohmann::json root;
  // parse throws on malformed text, and the catch turns that into an error result, so this reader
  // never throws.
  try {
    root = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(without_echo(error.what()));
  }
  // A top-level array or scalar parses but has no keys to read, so it is refused.
  if (!root.is_object()) return std::unexpected("expected an object at the top level");
  Table table;
  for (const auto& [key, node] : root.items()) table[key] = from_json(node);
  return table;
}

}  // namespace brenvo_agent::settings
