#pragma once
// The environment's layer: API_URL and API_KEY.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "settings/settings.hpp"

namespace brenvo_agent::settings {

struct EnvOverrides {
  std::optional<std::string> api_url;
  std::optional<std::string> api_key;
};

// API_URL's value split into the URL and the key held in its user information.
struct ApiUrlParts {
  std::string url;
  std::optional<std::string> key;
};

// The value is cut two bytes after its first slash ("https://" for an https URL).
// When the rest has an at sign inside the authority (before the first "/", "?" or
// "#"), the text before it is the key and the URL keeps the at sign with an empty
// user-information part; an at sign later in the URL belongs to the path, query or
// fragment and the value is taken unchanged. Fails when there is no slash, the
// first slash is the last character, or the cut falls inside a UTF-8 character.
std::expected<ApiUrlParts, SettingsError> split_api_url(std::string_view value);

// API_URL, then API_KEY, which replaces a key from API_URL unless it is the
// placeholder. A value that is not valid UTF-8 is ignored.
std::expected<EnvOverrides, SettingsError> read_env_overrides(const SettingsSource& source);

}  // namespace brenvo_agent::settings
