#pragma once
// The gRPC channel to the API server named by the settings' `api_url`.
#include <grpcpp/channel.h>

#include <expected>
#include <memory>
#include <string>

#include "settings/settings.hpp"
#include "util/boxed_error.hpp"

namespace brenvo_agent::api {

// Loads the settings from `settings` and makes a channel to `api_url`: TLS when
// the URL begins with "https", trusting the authorities in `pem_root_certs` or,
// when it is empty, the system's; plain-text HTTP/2 otherwise;
// HTTP/2 keep-alive pings every 300 s with a 20 s time-out.
// `lazy` true: nothing is connected; the first call connects.
// `lazy` false: connects before returning and logs "Connected to " + api_url.
// Fails with the settings error (text and debug form both the loader's message),
// the URI error or the connection error.
std::expected<std::shared_ptr<grpc::Channel>, util::BoxedError> new_channel(const settings::SettingsSource& settings,
                                                                            bool lazy,
                                                                            const std::string& pem_root_certs = {});

}  // namespace brenvo_agent::api
