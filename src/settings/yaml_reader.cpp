// YAML files through yaml-cpp. yaml-cpp leaves scalars untyped, so plain
// (unquoted) scalars are typed here by the YAML 1.2 core schema: true/false in
// three spellings are booleans, decimal, 0o and 0x integers and decimal floats
// with .inf/.nan are numbers, everything else is text. Quoted scalars are text.
#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "settings/format_readers.hpp"
#include "settings/text_scanner.hpp"

namespace brenvo_agent::settings {
namespace {

std::optional<Value> core_number(std::string_view text) {
  std::string_view unsigned_text = text;
  if (text.starts_with('+') || text.starts_with('-')) unsigned_text.remove_prefix(1);
  if (is_decimal_integer(unsigned_text)) return Value::of_integer(decimal_value(unsigned_text), (text.starts_with('-') ? "-" : "") + std::string(unsigned_text));
  if (text.starts_with("0o") && all_digits(text.substr(2), 8)) return Value::of_integer(digits_value(text.substr(2), 8));
  if (text.starts_with("0x") && all_digits(text.substr(2), 16)) {
    return Value::of_integer(digits_value(text.substr(2), 16));
  }
  if (is_decimal(unsigned_text)) return Value::of_float(decimal_value(unsigned_text));
  const bool negative = text.starts_with('-');
  for (const char* inf : {".inf", ".Inf", ".INF"}) {
    if (unsigned_text == inf) return Value::of_float(negative ? -HUGE_VAL : HUGE_VAL);
  }
  for (const char* nan : {".nan", ".NaN", ".NAN"}) {
    if (text == nan) return Value::of_float(std::numeric_limits<double>::quiet_NaN());
  }
  return std::nullopt;
}

Value plain_scalar(const std::string& text) {
  if (text == "true" || text == "True" || text == "TRUE") return Value::of_bool(true);
  if (text == "false" || text == "False" || text == "FALSE") return Value::of_bool(false);
  if (auto number = core_number(text)) return *number;
  return Value::of_text(text);
}

Value from_node(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar: return node.Tag() == "?" ? plain_scalar(node.Scalar()) : Value::of_text(node.Scalar());
    case YAML::NodeType::Map: return Value::table();
    case YAML::NodeType::Sequence: return Value::array();
    default: return Value::null();
  }
}

}  // namespace

ReadResult read_yaml(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& error) {
    return std::unexpected(fmt::format("{} at line {} column {}", error.msg, error.mark.line + 1, error.mark.column + 1));
  }
  if (root.IsNull()) return Table{};  // an empty document sets nothing
  if (!root.IsMap()) return std::unexpected("expected a mapping at the top level");
  Table table;
  try {
    for (const auto& entry : root) {
      if (entry.first.IsScalar()) table[entry.first.Scalar()] = from_node(entry.second);
    }
  } catch (const YAML::Exception& error) {
    return std::unexpected(error.msg);
  }
  return table;
}

}  // namespace brenvo_agent::settings
