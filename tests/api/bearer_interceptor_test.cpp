/*
 * Tests the hook that puts "authorization: Bearer <key>" on each API call by sending startup calls
 * through a client to a local test server and reading back the header each call carried. The key
 * is read from the settings on every call, so a key edited between calls is used by the next one,
 * and keys go out byte for byte. A key that is not printable ASCII, settings that fail to load, or
 * a missing key each fail the call before the server sees anything. Each test gets a fresh fixture
 * with one lazy channel and one client.
 */
#include "api/bearer_interceptor.hpp"

#include <gtest/gtest.h>

#include "api/agent_client.hpp"
#include "api/test_settings.hpp"
#include "api/channel.hpp"
#include "platform/agent_env.hpp"
#include "proto/service.hpp"
#include "settings/settings.hpp"
#include "support/test_server.hpp"

namespace brenvo_agent::api {
namespace {

using test_support::Reply;
using test_support::TestServer;

class BearerTest : public ::testing::Test {
 protected:
  BearerTest() {
    env_.set_url(server_.url());
    server_.set_reply(proto::method::Startup, Reply::of(v1::StartupResponse{}));
    // Passing true asks for a lazy channel, so building the fixture connects to nothing and no
    // call is counted before a test starts.
    auto channel = new_channel(env_.source(), true);
    EXPECT_TRUE(channel) << channel.error().text;
    client_.emplace(new_agent_client(*channel, env_.source(), platform::Periods{}.api_call));
  }

  // The authorization values the server received, in order.
  std::vector<std::optional<std::string>> received() const {
    std::vector<std::optional<std::string>> out;
    // Only calls that reached the server appear here, so a call refused by the hook leaves no
    // entry at all.
    for (const auto& call : server_.calls()) out.push_back(call.metadata_value("authorization"));
    return out;
  }

  TestSettings env_;
  TestServer server_;
  std::optional<AgentClient> client_;
};

TEST_F(BearerTest, AKeyEditedInTheSettingsFileIsUsedByTheNextCall) {
  env_.write_settings("api_key = \"first\"\n");
  ASSERT_TRUE(client_->startup({}));
  env_.write_settings("api_key = \"second\"\n");
  ASSERT_TRUE(client_->startup({}));
  EXPECT_EQ(received(), (std::vector<std::optional<std::string>>{"Bearer first", "Bearer second"}));
}

// The empty key yields "Bearer " with its trailing space, and the spaced key keeps both spaces,
// giving two spaces after "Bearer".
TEST_F(BearerTest, KeysAreSentAsTheyAreStored) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Bearer "},
      {" spaced key ", "Bearer  spaced key "},
      {"~!#$%&'()*+,-./:;<=>?@[]^_`{|}", "Bearer ~!#$%&'()*+,-./:;<=>?@[]^_`{|}"},
  };
  for (const auto& [key, value] : cases) {
    env_.set_key(key);
    ASSERT_TRUE(client_->startup({}));
    EXPECT_EQ(received().back(), value);
  }
}

TEST_F(BearerTest, AKeyThatCannotBeAMetadataValueFailsBeforeAnythingIsSent) {
  // gRPC aborts the process on such a value, so the hook refuses it first.
  for (const std::string& key : std::vector<std::string>{"line\nfeed", "del\x7f", "cl\xc3\xa9", "tab\t", "\x1b"}) {
    env_.set_key(key);
    auto result = client_->startup({});
    // Every bad key must fail in the hook, since none of them may reach gRPC.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, Code::InvalidArgument);
    EXPECT_EQ(result.error().message, "failed to parse metadata value");
  }
  env_.set_key("good");
  ASSERT_TRUE(client_->startup({}));
  // The list holds a single entry: none of the five refused keys reached the server.
  EXPECT_EQ(received(), (std::vector<std::optional<std::string>>{"Bearer good"}));
}

TEST_F(BearerTest, SettingsThatDoNotLoadFailTheCallWithInternalAndSendNothing) {
  // "api_key =" with no value is not valid TOML, so loading fails, and the call's Internal error
  // must carry that same loader message.
  env_.write_settings("api_key = \n");
  const auto settings_error = settings::Settings::load(env_.source());
  ASSERT_FALSE(settings_error);
  auto result = client_->startup({});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, Code::Internal);
  EXPECT_EQ(result.error().message, settings_error.error().message);

  env_.write_settings("api_key = \"back\"\n");
  ASSERT_TRUE(client_->startup({}));
  EXPECT_EQ(received(), (std::vector<std::optional<std::string>>{"Bearer back"}));
}

// The fixture sets only the URL, with no key variable and no settings file, so no key is found
// anywhere.
TEST_F(BearerTest, NoKeyAtAllFailsWithUnauthenticatedAndSendsNothing) {
  auto result = client_->startup({});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, Code::Unauthenticated);
  EXPECT_EQ(result.error().message, "no API key configured");
  EXPECT_TRUE(server_.calls().empty());
}

TEST(ValidMetadataValue, AcceptsPrintableAsciiOnly) {
  EXPECT_TRUE(valid_metadata_value(""));
  EXPECT_TRUE(valid_metadata_value(" ~"));
  // All 256 single-byte strings are checked, and only 0x20 through 0x7e pass, so tab (9), DEL
  // (127) and every byte from 128 up, UTF-8 lead bytes included, are refused.
  for (int byte = 0; byte < 256; ++byte) {
    const bool printable = byte >= 0x20 && byte <= 0x7e;
    EXPECT_EQ(valid_metadata_value(std::string(1, static_cast<char>(byte))), printable) << byte;
  }
}

}  // namespace
}  // namespace brenvo_agent::api
