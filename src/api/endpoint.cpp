/*
 * Parses an API URL into host, port and TLS flag by hand. It rejects control, space and non-ASCII
 * bytes, checks the scheme, and cuts the authority out of what follows "://". It then drops any
 * userinfo, splits host from port with bracket handling for IPv6 literals, and fills in the
 * scheme's default port. Each failure is a BoxedError whose text reads "invalid URI: reason" and
 * whose debug form is InvalidUri("reason").
 */
#include "api/endpoint.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace brenvo_agent::api {
namespace {

util::BoxedError uri_error(std::string_view reason) {
  return util::BoxedError{"invalid URI: " + std::string(reason), "InvalidUri(\"" + std::string(reason) + "\")"};
}

bool is_scheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Characters of a registered host name: unreserved, sub-delims and "%" escapes.
bool is_host_char(char c) {
  static constexpr std::string_view kOthers = "-._~!$&'()*+,;=%";
  return std::isalnum(static_cast<unsigned char>(c)) || kOthers.find(c) != std::string_view::npos;
}

bool is_ipv6_literal_char(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Empty port text takes the fallback, and "8080" gives 8080. "70000", "80a" and "-1" all fail as
// an invalid port; the last fails because from_chars into an unsigned value rejects a sign.
std::expected<uint16_t, util::BoxedError> parse_port(std::string_view text, uint16_t fallback) {
  if (text.empty()) return fallback;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::unexpected(uri_error("invalid port"));
  return static_cast<uint16_t>(value);
}

// Splits "host[:port]" (userinfo already removed) into the host and the port text.
std::expected<std::pair<std::string_view, std::string_view>, util::BoxedError> split_host_port(std::string_view hostport) {
  // For "[::1]:8443" the bracket closes at index 4, the literal "::1" passes, and the result is
  // host "[::1]" with port text "8443". Text after "]" must be empty or start with ":".
  if (hostport.starts_with('[')) {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) return std::unexpected(uri_error("invalid IPv6 address"));
    const auto literal = hostport.substr(1, close - 1);
    if (literal.empty() || !std::all_of(literal.begin(), literal.end(), is_ipv6_literal_char)) {
      return std::unexpected(uri_error("invalid IPv6 address"));
    }
    auto rest = hostport.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::unexpected(uri_error("invalid authority"));
    return std::pair{hostport.substr(0, close + 1), rest.empty() ? rest : rest.substr(1)};
  }
  // Splits at the first colon, so "a:b:c" leaves port text "b:c", which parse_port then rejects.
  const auto colon = hostport.find(':');
  const auto host = hostport.substr(0, colon);
  if (!std::all_of(host.begin(), host.end(), is_host_char)) return std::unexpected(uri_error("invalid host"));
  return std::pair{host, colon == std::string_view::npos ? std::string_view{} : hostport.substr(colon + 1)};
}

}  // namespace

std::string Endpoint::authority() const { return host + ":" + std::to_string(port); }

std::expected<Endpoint, util::BoxedError> parse_endpoint(std::string_view api_url) {
  if (std::any_of(api_url.begin(), api_url.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= ' ' || byte >= 0x7f;
      })) {
    return std::unexpected(uri_error("invalid uri character"));
  }
  const auto separator = api_url.find("://");
  if (separator == std::string_view::npos) return std::unexpected(uri_error("missing scheme"));
  const auto scheme = api_url.substr(0, separator);
  if (!is_scheme(scheme)) return std::unexpected(uri_error("invalid scheme"));

  auto authority = api_url.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last "@" ends the userinfo, so "u@v@host:1" leaves "host:1".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  auto parts = split_host_port(authority);
  if (!parts) return std::unexpected(parts.error());
  if (parts->first.empty()) return std::unexpected(uri_error("missing host"));
  auto port = parse_port(parts->second, equals_ignoring_case(scheme, "https") ? 443 : 80);
  if (!port) return std::unexpected(port.error());
  return Endpoint{std::string(parts->first), *port, api_url.starts_with("https")};
}

}  // namespace brenvo_agent::api
