/*
 * Tests new_channel, which reads the API URL from the settings and builds a gRPC channel that is
 * either lazy or connected before it returns. A lazy channel is made even when the server cannot
 * be reached, and its calls then fail with Unavailable. A connecting channel waits until it is
 * ready, logs the URL and fails if the server is unreachable. Bad URLs and settings files that do
 * not parse fail both modes with the same text. TLS is chosen only by an exact lowercase "https"
 * scheme, and it is tried against a certificate chain that openssl builds for each test.
 */
#include "api/channel.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "api/agent_client.hpp"
#include "api/test_settings.hpp"
#include "platform/agent_env.hpp"
#include "proto/service.hpp"
#include "settings/settings.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/test_server.hpp"
#include "support/read_file.hpp"

namespace brenvo_agent::api {
namespace {

using test_support::LogCapture;
using test_support::Reply;
using test_support::TestServer;

// A loopback port that refuses connections: bound, never listening, held open.
class RefusingPort {
 public:
  // Binding to port 0 lets the kernel pick a free loopback port, which getsockname then reads
  // back. Because the socket never listens, connections to it are refused, and keeping it open
  // stops another socket from taking that port during the test.
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    // sin_port is in network byte order, so ntohs turns it into the number used in the URL.
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

v1::StartupResponse started(const std::string& id) {
  v1::StartupResponse response;
  response.set_config_id(id);
  return response;
}

// The two attempts check that the first connection attempt and a later one on the same channel
// both report Unavailable.
TEST(NewChannel, LazyChannelToAnUnreachableServerIsMadeAndItsCallsFailWithUnavailable) {
  TestSettings env;
  RefusingPort port;
  env.set_url(port.url());
  env.set_key("k");
  LogCapture log;
  auto channel = new_channel(env.source(), true);
  ASSERT_TRUE(channel) << channel.error().text;
  // Only the trace line is logged, because a lazy channel never waits for a connection and so
  // never logs "Connected to".
  EXPECT_TRUE(log.contains(log::Level::Trace, "new_channel()"));
  EXPECT_FALSE(log.contains(log::Level::Info, "Connected to "));
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto result = new_agent_client(*channel, env.source(), platform::Periods{}.api_call).startup({});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, Code::Unavailable);
  }
}

TEST(NewChannel, LazyChannelConnectsOnItsFirstCall) {
  TestSettings env;
  TestServer server;
  server.set_reply(proto::method::Startup, Reply::of(started("c1")));
  env.set_url(server.url());
  env.set_key("k");
  auto channel = new_channel(env.source(), true);
  ASSERT_TRUE(channel);
  // GetState(false) reads the state without starting a connection, so IDLE shows that nothing has
  // connected yet.
  EXPECT_EQ((*channel)->GetState(false), GRPC_CHANNEL_IDLE);
  auto result = new_agent_client(*channel, env.source(), platform::Periods{}.api_call).startup({});
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(result->config_id(), "c1");
}

TEST(NewChannel, ConnectingChannelLogsTheUrlOnceConnected) {
  TestSettings env;
  TestServer server;
  server.set_reply(proto::method::Startup, Reply::of(started("c1")));
  env.set_url(server.url() + "/some/path");
  env.set_key("k");
  LogCapture log;
  // Passing false makes new_channel wait for the connection, so the channel is already READY when
  // it is returned.
  auto channel = new_channel(env.source(), false);
  ASSERT_TRUE(channel) << channel.error().text;
  EXPECT_EQ((*channel)->GetState(false), GRPC_CHANNEL_READY);
  // The log names the URL as configured, path included, even though the channel uses only the host
  // and port.
  EXPECT_TRUE(log.contains(log::Level::Info, "Connected to " + server.url() + "/some/path"));
  EXPECT_TRUE(new_agent_client(*channel, env.source(), platform::Periods{}.api_call).startup({}));
}

TEST(NewChannel, ConnectingChannelFailsWhenTheServerIsUnreachable) {
  TestSettings env;
  RefusingPort port;
  env.set_url(port.url());
  LogCapture log;
  auto channel = new_channel(env.source(), false);
  ASSERT_FALSE(channel);
  EXPECT_FALSE(channel.error().text.empty());
  EXPECT_FALSE(log.contains(log::Level::Info, "Connected to "));
}

TEST(NewChannel, FailsOnUrlsThatAreNotUris) {
  TestSettings env;
  env.write_settings("api_url = \"no scheme here\"\n");
  // Both modes parse the URL before anything else, so the space gives the same error whether or
  // not the channel is lazy.
  for (bool lazy : {true, false}) {
    auto channel = new_channel(env.source(), lazy);
    ASSERT_FALSE(channel);
    EXPECT_EQ(channel.error().text, "invalid URI: invalid uri character");
  }
}

// Start-up shows the debug form, which must be the settings loader's own message.
TEST(NewChannel, ASettingsFileThatDoesNotParseFailsWithTheLoadersMessage) {
  TestSettings env;
  env.write_settings("debug = [\n");
  const auto settings = settings::Settings::load(env.source());
  ASSERT_FALSE(settings);
  auto channel = new_channel(env.source(), true);
  ASSERT_FALSE(channel);
  // Both the plain text and the debug form must be the loader's own message, with no prefix added.
  EXPECT_EQ(channel.error().text, settings.error().message);
  EXPECT_EQ(channel.error().debug, settings.error().message);
}

// The scheme test is case-sensitive, so "HTTPS" gives a plain-text channel, and the call to the
// plain test server succeeds.
TEST(NewChannel, UpperCaseHttpsSchemeIsPlainText) {
  TestSettings env;
  TestServer server;
  server.set_reply(proto::method::Startup, Reply::of(started("plain")));
  env.set_url("HTTPS://127.0.0.1:" + std::to_string(server.port()));
  env.set_key("k");
  auto channel = new_channel(env.source(), false);
  ASSERT_TRUE(channel) << channel.error().text;
  auto result = new_agent_client(*channel, env.source(), platform::Periods{}.api_call).startup({});
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(result->config_id(), "plain");
}

// A test certificate authority and a certificate for "localhost" signed by it.
struct TestPki {
  std::string ca_pem;
  TestServer::TlsIdentity localhost;
};

// Runs openssl three times: it makes a self-signed P-256 CA valid for one day, then a key and
// signing request for CN=localhost, then signs that request with the CA, adding subjectAltName
// DNS:localhost from ext.cnf. A failed step is only recorded with EXPECT, and the PEM files are
// still read.
TestPki make_pki(const test_support::TempDir& dir) {
  const auto run = [](std::vector<std::string> argv) {
    auto result = test_support::run_process(std::move(argv));
    EXPECT_EQ(result.exit_status, 0) << result.err;
  };
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
       "-subj", "/CN=brenvo test ca", "-keyout", dir / "ca.key", "-out", dir / "ca.pem"});
  run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=localhost",
       "-keyout", dir / "server.key", "-out", dir / "server.csr"});
  std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:localhost\n";
  run({"openssl", "x509", "-req", "-in", dir / "server.csr", "-CA", dir / "ca.pem", "-CAkey", dir / "ca.key",
       "-CAcreateserial", "-days", "1", "-extfile", dir / "ext.cnf", "-out", dir / "server.pem"});
  // The server identity is built from the key first and then the signed certificate.
  return TestPki{test_support::read_file(dir / "ca.pem"), {test_support::read_file(dir / "server.key"), test_support::read_file(dir / "server.pem")}};
}

TEST(NewChannel, HttpsUsesTlsWithTheUrlsHostAsServerName) {
  const test_support::TempDir dir;
  const TestPki pki = make_pki(dir);
  TestSettings env;
  TestServer server(pki.localhost);
  server.set_reply(proto::method::Startup, Reply::of(started("secure")));
  env.set_key("k");

  env.set_url("https://localhost:" + std::to_string(server.port()));
  // The third argument gives the trust roots, so the test CA's certificate is accepted.
  auto channel = new_channel(env.source(), false, pki.ca_pem);
  ASSERT_TRUE(channel) << channel.error().text;
  auto result = new_agent_client(*channel, env.source(), platform::Periods{}.api_call).startup({});
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(result->config_id(), "secure");

  // The certificate names localhost only, so a URL naming the address fails the handshake.
  env.set_url("https://127.0.0.1:" + std::to_string(server.port()));
  // The channel is lazy so that it can still be made, and the failed handshake shows up as
  // Unavailable on the call.
  auto mismatched = new_channel(env.source(), true, pki.ca_pem);
  ASSERT_TRUE(mismatched);
  auto refused = new_agent_client(*mismatched, env.source(), platform::Periods{}.api_call).startup({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Code::Unavailable);

  // Plain text to a TLS server does not get through either.
  env.set_url("HTTPS://localhost:" + std::to_string(server.port()));
  auto plain = new_channel(env.source(), true, pki.ca_pem);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(new_agent_client(*plain, env.source(), platform::Periods{}.api_call).startup({}));
  // Only the first call reached the server; the mismatched name and the plain-text attempt both
  // failed before the server saw a call.
  EXPECT_EQ(server.calls().size(), 1u);
}

}  // namespace
}  // namespace brenvo_agent::api
