/*
 * Reads API_URL and API_KEY through the source's getenv into optional overrides, and treats unset
 * or non-UTF-8 values as absent. API_URL is split so that a key in its user information becomes
 * the key override. API_KEY is read second and replaces that key unless it is the placeholder.
 * Only a malformed API_URL makes the call fail.
 */
#include "settings/env_overrides.hpp"

#include "util/utf8.hpp"

namespace brenvo_agent::settings {
namespace {

// The value itself never goes into the error: it may hold the key.
std::unexpected<SettingsError> api_url_error(const char* what) {
  return std::unexpected(SettingsError{std::string("API_URL ") + what, SettingsError::Kind::ApiUrl});
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::optional<std::string> valid_variable(const SettingsSource& source, const char* name) {
  // A source without a getenv function acts as an empty environment.
  if (!source.getenv) return std::nullopt;
  auto value = source.getenv(name);
  if (!value || util::check_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

std::expected<ApiUrlParts, SettingsError> split_api_url(std::string_view value) {
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return api_url_error("has no slash");
  if (slash + 1 == value.size()) return api_url_error("ends with its first slash");
  const auto cut = slash + 2;
  if (cut < value.size() && is_continuation_byte(value[cut])) {
    return api_url_error("cannot be cut two bytes after its first slash: the cut falls inside a character");
  }
  const auto head = value.substr(0, cut), tail = value.substr(cut);
  const auto at = tail.find('@');
  // When the tail holds none of "/?#", find_first_of gives npos, which exceeds any index, so an at
  // sign anywhere in the tail qualifies.
  if (at == std::string_view::npos || at > tail.find_first_of("/?#")) return ApiUrlParts{std::string(value), {}};
  return ApiUrlParts{std::string(head) + std::string(tail.substr(at)), std::string(tail.substr(0, at))};
}

std::expected<EnvOverrides, SettingsError> read_env_overrides(const SettingsSource& source) {
  EnvOverrides overrides;
  if (auto url = valid_variable(source, "API_URL")) {
    auto parts = split_api_url(*url);
    if (!parts) return std::unexpected(parts.error());
    overrides.api_url = std::move(parts->url);
    overrides.api_key = std::move(parts->key);
  }
  if (auto key = valid_variable(source, "API_KEY"); key && *key != kKeyPlaceholder) overrides.api_key = std::move(key);
  return overrides;
}

}  // namespace brenvo_agent::settings
