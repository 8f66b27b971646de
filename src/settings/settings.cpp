/*
 * Builds Settings from a SettingsSource and formats them for debugging. load reads both the
 * settings file and the environment overrides before it touches any field, so either failure
 * returns early. It then lays the file over the defaults and the environment over the file.
 */
#include "settings/settings.hpp"

#include <cstdlib>
#include <fmt/format.h>

#include "settings/env_overrides.hpp"
#include "settings/file_layer.hpp"
#include "settings/settings_file.hpp"
#include "util/debug_text.hpp"

namespace brenvo_agent::settings {

SettingsSource SettingsSource::process() {
  SettingsSource source;
  source.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    // The pointer getenv returns is copied into a string at once, since later calls may overwrite
    // the text it points to.
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  return source;
}

// Defaults, then the settings file, then the environment, key by key.
std::expected<Settings, SettingsError> Settings::load(const SettingsSource& source) {
  auto file = read_settings_file(source.base_path);
  if (!file) return std::unexpected(file.error());
  auto overrides = read_env_overrides(source);
  if (!overrides) return std::unexpected(overrides.error());
  Settings settings;
  if (auto applied = apply_file_layer(*file, settings); !applied) return std::unexpected(applied.error());
  if (overrides->api_url) settings.api_url = std::move(*overrides->api_url);
  // An API_KEY equal to the placeholder was already dropped while reading the environment, so any
  // key that reaches here wins over the file's.
  if (overrides->api_key) settings.api_key = std::move(overrides->api_key);
  return settings;
}

bool Settings::key_configured() const { return api_key && *api_key != kKeyPlaceholder; }

// The key is never shown, only whether there is one.
std::string Settings::debug_text() const {
  // Doubled braces print literal braces in fmt's format string.
  return fmt::format(
      "Settings {{ api_key: {}, api_url: {}, configdb_path: {}, datadb_path: {}, debug: {}, trace: {} }}",
      api_key ? "Some(\"<redacted>\")" : "None", util::quoted(api_url), util::quoted(configdb_path),
      util::quoted(datadb_path), debug, trace);
}

util::BoxedError boxed(const SettingsError& error) { return util::BoxedError{error.message, error.message}; }

}  // namespace brenvo_agent::settings
