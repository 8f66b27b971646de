/*
 * Builds the bearer authorization value from freshly loaded settings and adds it to a call's
 * metadata, after checking that every byte is printable ASCII.
 */
#include "api/bearer_interceptor.hpp"

#include <algorithm>

namespace brenvo_agent::api {

bool valid_metadata_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Printable ASCII only: a key holding a tab (0x09) or any byte above 0x7E fails, while an
    // empty value passes.
    return byte >= 0x20 && byte <= 0x7e;
  });
}

std::expected<std::string, Status> authorization_value(const settings::SettingsSource& source) {
  auto settings = settings::Settings::load(source);
  if (!settings) return std::unexpected(Status(Code::Internal, settings.error().message));
  if (!settings->api_key) return std::unexpected(Status(Code::Unauthenticated, "no API key configured"));
  std::string value = "Bearer " + *settings->api_key;
  if (!valid_metadata_value(value)) return std::unexpected(Status(Code::InvalidArgument, "failed to parse metadata value"));
  return value;
}

std::expected<void, Status> bearer_interceptor(const settings::SettingsSource& settings, grpc::ClientContext& context) {
  auto value = authorization_value(settings);
  if (!value) return std::unexpected(value.error());
  context.AddMetadata(kAuthorizationKey, *value);
  return {};
}

}  // namespace brenvo_agent::api
