#pragma once
// Where a channel connects, taken from the settings' `api_url`.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "util/boxed_error.hpp"

namespace brenvo_agent::api {

struct Endpoint {
  std::string host;  // as written in the URL; an IPv6 literal keeps its brackets
  uint16_t port = 0;
  bool tls = false;

  // "host:port", the authority the channel connects to.
  std::string authority() const;
  bool operator==(const Endpoint&) const = default;
};

// Parses "scheme://[userinfo@]host[:port][/path][?query][#fragment]". The port
// defaults to 443 for the https scheme and 80 otherwise. TLS is used exactly when
// the URL begins byte for byte with "https" (so "HTTPS://" is plain text).
std::expected<Endpoint, util::BoxedError> parse_endpoint(std::string_view api_url);

}  // namespace brenvo_agent::api
