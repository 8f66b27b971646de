/*
 * Copies values from a parsed settings table into a Settings object, driven by two fixed tables.
 * Text fields are set through a function per field, and boolean fields through a member pointer.
 * Each key that is present and not null goes through to_text or to_bool. The first value that
 * fails conversion stops the walk with a type error, and fields assigned before it stay changed.
 */
#include "settings/file_layer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <array>

namespace brenvo_agent::settings {
namespace {

std::unexpected<SettingsError> type_error(const Value& found, const char* expected, const std::string& key,
                                          const std::string& path) {
  return std::unexpected(SettingsError{
      fmt::format("invalid type: {}, expected {} for key `{}` in {}", kind_name(found), expected, key, path),
      SettingsError::Kind::Type});
}

std::optional<bool> boolean_text(std::string text) {
  // Lower-casing lets "TRUE" and "Yes" match. The lambda takes unsigned char so that tolower only
  // sees values in its defined range.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* yes : {"1", "true", "on", "yes"}) {
    if (text == yes) return true;
  }
  for (const char* no : {"0", "false", "off", "no"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

// A text field takes a text, and a boolean or a number in its text form, as a
// settings file written for the agent may hold an unquoted key or path.
std::optional<std::string> to_text(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Text: return value.text;
    case Value::Kind::Boolean: return value.boolean ? "true" : "false";
    case Value::Kind::Integer:
      // An integer with no written digits is printed without decimals, so 42.0 becomes "42".
      // Otherwise the file's own digits are kept, so a long number is not rounded through the
      // double.
      return value.text.empty() ? fmt::format("{:.0f}", value.number) : value.text;
    case Value::Kind::Float: return value.text.empty() ? fmt::format("{}", value.number) : value.text;
    default: return std::nullopt;
  }
}

std::optional<bool> to_bool(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Boolean: return value.boolean;
    case Value::Kind::Integer:
    // Any nonzero number is true, so 0.5 and -1 both give true.
    case Value::Kind::Float: return value.number != 0.0;
    case Value::Kind::Text: return boolean_text(value.text);
    default: return std::nullopt;
  }
}

struct TextField {
  const char* key;
  // This is a plain function pointer, which the captureless lambdas in kTextFields convert to,
  // keeping the table constexpr.
  void (*assign)(Settings&, std::string);
};

struct BoolField {
  const char* key;
  bool Settings::*field;
};

constexpr std::array<TextField, 4> kTextFields{{
    {"api_key", [](Settings& s, std::string v) { s.api_key = std::move(v); }},
    {"api_url", [](Settings& s, std::string v) { s.api_url = std::move(v); }},
    {"configdb_path", [](Settings& s, std::string v) { s.configdb_path = std::move(v); }},
    {"datadb_path", [](Settings& s, std::string v) { s.datadb_path = std::move(v); }},
}};

constexpr std::array<BoolField, 2> kBoolFields{{{"debug", &Settings::debug}, {"trace", &Settings::trace}}};

}  // namespace

std::expected<void, SettingsError> apply_file_layer(const SettingsFile& file, Settings& settings) {
  for (const auto& [key, assign] : kTextFields) {
    auto found = file.table.find(key);
    // A missing key and an explicit null both leave the field at its current value.
    if (found == file.table.end() || found->second.kind == Value::Kind::Null) continue;
    auto text = to_text(found->second);
    if (!text) return type_error(found->second, "a string", key, file.path);
    assign(settings, *text);
  }
  for (const auto& [key, field] : kBoolFields) {
    auto found = file.table.find(key);
    if (found == file.table.end() || found->second.kind == Value::Kind::Null) continue;
    auto flag = to_bool(found->second);
    if (!flag) return type_error(found->second, "a boolean", key, file.path);
    settings.*field = *flag;
  }
  return {};
}

}  // namespace brenvo_agent::settings
