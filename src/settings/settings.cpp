#include "settings/settings.hpp"

#include <cstdlib>
#include <fmt/format.h>

#include "util/debug_text.hpp"

namespace brenvo_agent::settings {

// Placeholder until the layered loader lands: defaults plus API_KEY.
SettingsSource SettingsSource::process() {
  SettingsSource source;
  if (const char* root = std::getenv(kTestRootVariable)) source.base_path = std::string(root) + kSettingsBasePath;
  source.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  return source;
}

std::expected<Settings, SettingsError> Settings::load() { return load(SettingsSource::process()); }

std::expected<Settings, SettingsError> Settings::load(const SettingsSource& source) {
  Settings settings;
  if (auto key = source.getenv("API_KEY"); key && *key != kKeyPlaceholder) settings.api_key = *key;
  if (auto url = source.getenv("API_URL")) settings.api_url = *url;
  return settings;
}

bool Settings::key_configured() const { return api_key && *api_key != kKeyPlaceholder; }

std::string Settings::debug_text() const {
  return fmt::format(
      "Settings {{ api_key: {}, api_url: {}, configdb_path: {}, datadb_path: {}, debug: {}, trace: {} }}",
      api_key ? "Some(\"<redacted>\")" : "None", util::quoted(api_url), util::quoted(configdb_path),
      util::quoted(datadb_path), debug, trace);
}

}  // namespace brenvo_agent::settings
