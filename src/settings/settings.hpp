#pragma once
// The agent's local settings: built from defaults, an optional settings file and
// the environment at every use, never cached.
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "util/boxed_error.hpp"

namespace brenvo_agent::settings {

inline constexpr const char* kSettingsBasePath = "/etc/brenvo/agent";
inline constexpr const char* kKeyPlaceholder = "__PASTE_HERE__";
inline constexpr const char* kDefaultApiUrl = "https://api.brenvo.io";
inline constexpr const char* kDefaultConfigDbPath = "/var/lib/brenvo/agent-config.db";
inline constexpr const char* kDefaultDataDbPath = "/var/lib/brenvo/agent-data.db";

struct SettingsError {
  enum class Kind {
    Parse,   // the settings file does not parse; the message names the file
    Type,    // a value cannot take its field's type; the message names the key and the file
    ApiUrl,  // API_URL cannot be split into URL and key
  };
  std::string message;
  Kind kind = Kind::Parse;
};

// Where the settings come from. The default reads the real file and environment.
struct SettingsSource {
  std::string base_path = kSettingsBasePath;  // extensions are appended to it
  std::function<std::optional<std::string>(const std::string&)> getenv;

  static SettingsSource process();  // the fixed path and the real environment
};

// A settings failure passed on without its type: both its text and its debug form
// are the loader's message, as start-up reports it ("Error: " + message).
util::BoxedError boxed(const SettingsError& error);

struct Settings {
  std::optional<std::string> api_key;
  std::string api_url = kDefaultApiUrl;
  std::string configdb_path = kDefaultConfigDbPath;
  std::string datadb_path = kDefaultDataDbPath;
  bool debug = false;
  bool trace = false;

  // Loads the settings from `source`: defaults, then the settings file, then the
  // environment.
  static std::expected<Settings, SettingsError> load(const SettingsSource& source);

  // Present and not the placeholder; an empty key counts as configured.
  bool key_configured() const;
  // Settings { api_key: Some("<redacted>"), api_url: "...", ... } — the key is never shown.
  std::string debug_text() const;
  bool operator==(const Settings&) const = default;
};

}  // namespace brenvo_agent::settings
