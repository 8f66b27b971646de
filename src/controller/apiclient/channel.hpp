#pragma once
// The gRPC channel to the API server named by the settings' `api_url`.
#include <grpcpp/channel.h>

#include <expected>
#include <memory>

#include "util/boxed_error.hpp"

namespace brenvo_agent::controller::apiclient {

// Loads the settings and makes a channel to `api_url`: TLS with the system's root
// certificates when the URL begins with "https", plain-text HTTP/2 otherwise;
// HTTP/2 keep-alive pings every 300 s with a 20 s time-out.
// `lazy` true: nothing is connected; the first call connects.
// `lazy` false: connects before returning and logs "Connected to " + api_url.
// Fails with the settings error, the URI error or the connection error.
std::expected<std::shared_ptr<grpc::Channel>, util::BoxedError> new_channel(bool lazy);

}  // namespace brenvo_agent::controller::apiclient
