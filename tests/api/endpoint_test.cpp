/*
 * Tests parse_endpoint, which turns a URL into a host, a port and a TLS flag, and
 * Endpoint::authority. Any scheme is accepted. User information, path, query and fragment are
 * dropped, and IPv6 hosts keep their brackets. Text that is not a URI is refused with an "invalid
 * URI: " message naming the part that failed.
 */
#include "api/endpoint.hpp"

#include <gtest/gtest.h>

namespace brenvo_agent::api {
namespace {

TEST(ParseEndpoint, SchemeHostPortAndTls) {
  struct Case {
    std::string url;
    Endpoint expected;
  };
  const std::vector<Case> cases = {
      {"https://api.example.com", {"api.example.com", 443, true}},
      {"https://api.example.com:8443/v1?x=1#f", {"api.example.com", 8443, true}},
      {"http://127.0.0.1:50051", {"127.0.0.1", 50051, false}},
      {"http://localhost", {"localhost", 80, false}},
      // Only a URL beginning byte for byte with "https" gets TLS.
      {"HTTPS://localhost:7000", {"localhost", 7000, false}},
      {"HTTPS://localhost", {"localhost", 443, false}},
      {"grpc://host:1", {"host", 1, false}},
      // A key cut from API_URL leaves an empty user-information part behind.
      {"https://@api.example.com", {"api.example.com", 443, true}},
      {"https://user:pw@api.example.com:9/x@y", {"api.example.com", 9, true}},
      {"http://[::1]:8080", {"[::1]", 8080, false}},
      {"https://[fe80::1]", {"[fe80::1]", 443, true}},
  };
  for (const auto& c : cases) {
    auto endpoint = parse_endpoint(c.url);
    ASSERT_TRUE(endpoint) << c.url << ": " << endpoint.error().text;
    EXPECT_EQ(*endpoint, c.expected) << c.url;
  }
}

TEST(ParseEndpoint, TextsThatAreNotUrisAreRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"api.example.com", "invalid URI: missing scheme"},
      {"localhost:50051", "invalid URI: missing scheme"},
      {"https://", "invalid URI: missing host"},
      {"http://:80", "invalid URI: missing host"},
      {"1http://host", "invalid URI: invalid scheme"},
      {"://host", "invalid URI: invalid scheme"},
      {"http://host:99999", "invalid URI: invalid port"},
      {"http://host:8x", "invalid URI: invalid port"},
      {"http://ho st", "invalid URI: invalid uri character"},
      {"http://h\xc3\xa9st", "invalid URI: invalid uri character"},
      {"http://[::1", "invalid URI: invalid IPv6 address"},
      {"http://[::1]x", "invalid URI: invalid authority"},
      {"http://ho<st", "invalid URI: invalid host"},
  };
  for (const auto& [url, text] : cases) {
    auto endpoint = parse_endpoint(url);
    ASSERT_FALSE(endpoint) << url;
    EXPECT_EQ(endpoint.error().text, text) << url;
  }
}

TEST(ParseEndpoint, AuthorityIsHostAndPort) {
  // Because the host keeps its brackets, authority just joins host and port with a colon.
  EXPECT_EQ((Endpoint{"[::1]", 8080, false}.authority()), "[::1]:8080");
  EXPECT_EQ((Endpoint{"localhost", 443, true}.authority()), "localhost:443");
}

}  // namespace
}  // namespace brenvo_agent::api
