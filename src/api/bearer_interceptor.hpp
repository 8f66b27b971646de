#pragma once
// The per-request hook of every API call: re-reads the settings from their source
// and puts the API key into the request's metadata as a bearer token, before
// anything is sent. Reading them at every call lets an edited key take effect
// with the next request.
#include <grpcpp/client_context.h>

#include <expected>
#include <string>
#include <string_view>

#include "api/status.hpp"
#include "settings/settings.hpp"

namespace brenvo_agent::api {

inline constexpr const char* kAuthorizationKey = "authorization";

// "Bearer " + key, or the status that fails the request: Internal with the
// settings error's text, Unauthenticated "no API key configured" when the
// settings hold no key, InvalidArgument "failed to parse metadata value" when a
// byte of the value lies outside 0x20-0x7E (gRPC would abort the process on it).
std::expected<std::string, Status> authorization_value(const settings::SettingsSource& settings);

// True when `value` may travel as an ASCII metadata value.
bool valid_metadata_value(std::string_view value);

// Sets the "authorization" entry of `context` (each call uses a fresh context, so
// there is never an earlier entry to replace). Nothing is added on failure.
std::expected<void, Status> bearer_interceptor(const settings::SettingsSource& settings, grpc::ClientContext& context);

}  // namespace brenvo_agent::api
