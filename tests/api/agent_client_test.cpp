/*
 * Tests AgentClient against an in-process TestServer. Each test scripts the server's reply per
 * method, calls the client, and checks both the result and what the server recorded. every_call
 * builds one CallRow per client method, and row turns each typed method into a common invoke that
 * returns the encoded response, so the first tests loop over all methods alike. Later tests cover
 * raw reply shapes, status details, the response size limit, agreement between the sliced download
 * and the decoded call, copies used from several threads, and the deadline.
 */
#include "api/agent_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "api/channel.hpp"
#include "api/test_settings.hpp"
#include "platform/agent_env.hpp"
#include "proto/codec.hpp"
#include "proto/service.hpp"
#include "support/log_capture.hpp"
#include "support/test_server.hpp"

namespace brenvo_agent::api {
namespace {

using test_support::Reply;
using test_support::TestServer;

// One call of the client: its method, a request, a response, and how to make it.
struct CallRow {
  std::string method;
  std::shared_ptr<google::protobuf::Message> request;
  std::shared_ptr<google::protobuf::Message> response;
  // The encoded response, or the status.
  std::function<std::expected<std::string, Status>(const AgentClient&, const google::protobuf::Message&)> invoke;
};

// Call is a pointer to a const member of AgentClient that takes Request. The cast back to Request
// holds because each row passes only the request it stored, and a success is encoded so every
// row's result compares as bytes.
template <typename Request, typename Response, auto Call>
CallRow row(std::string_view method, Request request, Response response) {
  return CallRow{std::string(method), std::make_shared<Request>(std::move(request)),
                 std::make_shared<Response>(std::move(response)),
                 [](const AgentClient& client, const google::protobuf::Message& message) -> std::expected<std::string, Status> {
                   auto result = (client.*Call)(static_cast<const Request&>(message));
                   if (!result) return std::unexpected(result.error());
                   return proto::encode(*result);
                 }};
}

// Every request gets a field set, so the server's record can be checked against distinct bytes;
// the three responses given as {} stay default.
std::vector<CallRow> every_call() {
  v1::GetConfigRequest get_config;
  get_config.set_config_id("config-7");
  v1::Config config;
  config.set_id("config-7");
  config.set_agent_id("agent-1");
  v1::GetFileContentsRequest get_contents;
  get_contents.set_file_id("file-1");
  v1::GetFileContentsResponse contents;
  contents.set_contents(std::string("\x00\x01\xff", 3));
  v1::GetFileInfoRequest get_info;
  get_info.set_file_id("file-1");
  v1::GetFileInfoResponse info;
  info.mutable_file_info()->set_id("file-1");
  info.mutable_file_info()->set_size(3);
  v1::StartupRequest startup;
  startup.set_host_name("pi");
  startup.set_architecture("aarch64");
  v1::StartupResponse started;
  started.set_config_id("config-7");
  v1::StoreMetricsRequest metrics;
  metrics.set_agent_id("agent-1");
  metrics.add_metric_families()->set_name("node_load1");
  v1::StoreRedfishComputerSystemRequest redfish;
  redfish.set_agent_id("agent-1");
  redfish.mutable_computer_system();
  v1::UpdateAgentActionRequest action;
  action.mutable_agent_action()->set_id("action-1");
  return {
      row<v1::GetConfigRequest, v1::Config, &AgentClient::get_config>(proto::method::GetConfig, get_config, config),
      row<v1::GetFileContentsRequest, v1::GetFileContentsResponse, &AgentClient::get_file_contents>(
          proto::method::GetFileContents, get_contents, contents),
      row<v1::GetFileInfoRequest, v1::GetFileInfoResponse, &AgentClient::get_file_info>(proto::method::GetFileInfo,
                                                                                          get_info, info),
      row<v1::StartupRequest, v1::StartupResponse, &AgentClient::startup>(proto::method::Startup, startup, started),
      row<v1::StoreMetricsRequest, v1::Empty, &AgentClient::store_metrics>(proto::method::StoreMetrics, metrics, {}),
      row<v1::StoreRedfishComputerSystemRequest, v1::StoreRedfishComputerSystemResponse,
          &AgentClient::store_redfish_computer_system>(proto::method::StoreRedfishComputerSystem, redfish, {}),
      row<v1::UpdateAgentActionRequest, v1::Empty, &AgentClient::update_agent_action>(proto::method::UpdateAgentAction,
                                                                                       action, {}),
  };
}

class AgentClientTest : public ::testing::Test {
 protected:
  // Points the settings at this test's server and key before the channel and the client are built
  // from them.
  AgentClientTest() {
    env_.set_url(server_.url());
    env_.set_key("key-1");
    auto channel = new_channel(env_.source(), true);
    EXPECT_TRUE(channel) << channel.error().text;
    // client_ is optional only so it can be made here, after the channel; the api_call period is
    // passed where the deadline test gives its deadline.
    client_.emplace(new_agent_client(*channel, env_.source(), platform::Periods{}.api_call));
  }

  TestSettings env_;
  TestServer server_;
  std::optional<AgentClient> client_;
};

TEST_F(AgentClientTest, EveryCallSendsItsRequestToItsPathAndReturnsTheResponse) {
  for (const auto& call : every_call()) {
    SCOPED_TRACE(call.method);
    server_.set_reply(call.method, Reply::of(*call.response));
    auto result = call.invoke(*client_, *call.request);
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_EQ(*result, proto::encode(*call.response));

    // calls() grows by one per call, so back() is the call just made.
    const auto recorded = server_.calls().back();
    EXPECT_EQ(recorded.method, call.method);
    // The request arrives as exactly one message with the bytes the client encoded, and the
    // settings' key arrives as a bearer token.
    EXPECT_EQ(recorded.messages, std::vector<std::string>{proto::encode(*call.request)});
    EXPECT_EQ(recorded.metadata_value("authorization"), "Bearer key-1");
  }
  // Over all methods, each invoke reached the server exactly once.
  EXPECT_EQ(server_.calls().size(), every_call().size());
}

TEST_F(AgentClientTest, EveryCallReturnsTheServersStatus) {
  for (const auto& call : every_call()) {
    SCOPED_TRACE(call.method);
    // The method name in each message shows that no reply leaked from one method to another.
    server_.set_reply(call.method, Reply::failure(grpc::StatusCode::NOT_FOUND, "no such " + call.method));
    auto result = call.invoke(*client_, *call.request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, Code::NotFound);
    EXPECT_EQ(result.error().message, "no such " + call.method);
  }
}

// No reply is scripted for Startup in this test, and the server answers an unscripted method with
// UNIMPLEMENTED.
TEST_F(AgentClientTest, AnUnscriptedMethodGivesUnimplemented) {
  auto result = client_->startup({});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, Code::Unimplemented);
}

v1::StartupResponse started(const std::string& id) {
  v1::StartupResponse response;
  response.set_config_id(id);
  return response;
}

TEST_F(AgentClientTest, TheShapeOfTheAnswerDecidesTheOutcome) {
  const std::string not_utf8 = std::string("\x0a\x02\xff\xfe", 4);
  // The expected text comes from proto::decode_as itself; only its fixed start is pinned here.
  const std::string decode_text = proto::decode_as<v1::StartupResponse>(not_utf8).error().to_string();
  ASSERT_TRUE(decode_text.starts_with("failed to decode Protobuf message: "));
  struct Case {
    std::string name;
    Reply reply;
    std::expected<std::string, Status> expected;  // the config id, or the status
  };
  // The client takes the first message's value but still decodes every message, a failure status
  // at the end wins over a message already received, and unknown fields are skipped.
  const std::vector<Case> cases = {
      {"ok without message", Reply::raw({}), std::unexpected(Status(Code::Internal, "Missing response message."))},
      {"two messages", Reply::raw({proto::encode(started("first")), proto::encode(started("second"))}), "first"},
      {"undecodable", Reply::raw({not_utf8}), std::unexpected(Status(Code::Internal, decode_text))},
      {"undecodable second message", Reply::raw({proto::encode(started("first")), not_utf8}),
       std::unexpected(Status(Code::Internal, decode_text))},
      {"message then failure",
       Reply::raw({proto::encode(started("first"))}, grpc::Status(grpc::StatusCode::ABORTED, "late")),
       std::unexpected(Status(Code::Aborted, "late"))},
      {"unknown fields are skipped", Reply::raw({std::string("\x0a\x01x\x78\x05", 5)}), "x"},
  };
  // One server and one client serve every case; set_reply replaces the Startup reply each time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_reply(proto::method::Startup, c.reply);
    auto result = client_->startup({});
    if (c.expected) {
      ASSERT_TRUE(result) << result.error().debug();
      EXPECT_EQ(result->config_id(), *c.expected);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, c.expected.error().code);
      EXPECT_EQ(result.error().message, c.expected.error().message);
    }
  }
}

TEST_F(AgentClientTest, StatusDetailsFromTheServerAreKept) {
  // The details bytes must come back unchanged, beside the code and the message.
  server_.set_reply(proto::method::Startup, Reply::failure(grpc::StatusCode::FAILED_PRECONDITION, "nope", "\x08\x09"));
  auto result = client_->startup({});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().details, "\x08\x09");
}

TEST_F(AgentClientTest, EmptyResponsesWithUnknownFieldsAndAbsentFileInfoSucceed) {
  // A StoreMetrics reply whose message carries extra bytes still counts as a success.
  server_.set_reply(proto::method::StoreMetrics, Reply::raw({std::string("\x08\x01\x12\x00", 4)}));
  EXPECT_TRUE(client_->store_metrics({}));
  // An empty message decodes to a response without file_info, which is not an error.
  server_.set_reply(proto::method::GetFileInfo, Reply::raw({""}));
  auto info = client_->get_file_info({});
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->has_file_info());
}

TEST_F(AgentClientTest, AResponseAboveFourMebibytesFailsWithOutOfRange) {
  constexpr size_t kLimit = 4 * 1024 * 1024;
  v1::GetFileContentsResponse at_limit;
  at_limit.set_contents(std::string(kLimit - 5, 'a'));  // key, 4-byte length, contents
  // The first response is exactly the limit, so the limit itself is shown to be accepted.
  ASSERT_EQ(proto::encoded_len(at_limit), kLimit);
  server_.set_reply(proto::method::GetFileContents, Reply::of(at_limit));
  auto fetched = client_->get_file_contents({});
  ASSERT_TRUE(fetched) << fetched.error().debug();
  EXPECT_EQ(fetched->contents().size(), kLimit - 5);

  v1::GetFileContentsResponse above;
  // One more byte of contents gives 4194305 encoded bytes, one over 4 MiB (4194304), as the
  // message below reports.
  above.set_contents(std::string(kLimit - 4, 'a'));
  server_.set_reply(proto::method::GetFileContents, Reply::of(above));
  auto refused = client_->get_file_contents({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Code::OutOfRange);
  EXPECT_EQ(refused.error().message,
            "Error, message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
}

// The file in place in its message, or decoded when the message holds more,
// with the failures of the decoding call in every other case.
TEST_F(AgentClientTest, FileBytesAgreeWithTheDecodedCall) {
  v1::GetFileContentsResponse plain;
  plain.set_contents("file");
  const std::string with_unknown_field = proto::encode(plain) + std::string("\x18\x01");
  v1::GetFileContentsResponse large;  // arrives in many slices
  std::string pattern(3 * 1024 * 1024 + 7, '\0');
  // The bytes vary along the file, so misordered or misplaced slices would not match; at just over
  // 3 MiB it stays below the limit.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 131 % 251);
  large.set_contents(pattern);
  const std::vector<Reply> replies = {
      Reply::of(plain),
      Reply::of(large),
      Reply::of(v1::GetFileContentsResponse()),
      Reply::raw({with_unknown_field}),
      Reply::raw({proto::encode(plain), proto::encode(plain)}),
      Reply::raw({proto::encode(plain)}, grpc::Status(grpc::StatusCode::UNAVAILABLE, "cut short")),
      Reply::raw({std::string("\x0a\x09" "short")}),
      Reply::raw({}),
  };
  // Across success, default, extra, doubled, failing, malformed and missing replies, the byte
  // download and the decoded call must both succeed or both fail.
  for (size_t i = 0; i < replies.size(); ++i) {
    server_.set_reply(proto::method::GetFileContents, replies[i]);
    // Both calls run against the same scripted reply, one after the other.
    auto bytes = client_->get_file_bytes({}, std::nullopt);
    auto decoded = client_->get_file_contents({});
    ASSERT_EQ(bytes.has_value(), decoded.has_value()) << i;
    if (decoded) {
      std::string joined;
      // chunks() may hand the file over in several pieces; joined they must equal the decoded
      // contents, and size() must count them all.
      for (const auto chunk : bytes->chunks()) joined += chunk;
      EXPECT_EQ(bytes->size(), joined.size()) << i;
      EXPECT_EQ(joined, decoded->contents()) << i;
    } else {
      EXPECT_EQ(bytes.error().code, decoded.error().code) << i;
      EXPECT_EQ(bytes.error().message, decoded.error().message) << i;
    }
  }
}

TEST_F(AgentClientTest, CopiesShareTheChannelAndCallConcurrently) {
  server_.set_reply(proto::method::Startup, Reply::of(started("c")));
  std::vector<std::thread> threads;
  std::atomic<int> succeeded = 0;
  for (int i = 0; i < 8; ++i) {
    // Each thread captures its own copy of the client by value and calls through it while the
    // others do.
    threads.emplace_back([client = *client_, &succeeded] {
      if (client.startup({})) ++succeeded;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(succeeded, 8);
  EXPECT_EQ(server_.calls().size(), 8u);
}

// A server that accepts a call and goes silent: every call gives up after the
// client's deadline, but the download, which may take long on a slow link.
TEST_F(AgentClientTest, EveryCallButTheDownloadEndsAtTheDeadline) {
  // A client of its own with a 200 ms deadline keeps each held call's wait short.
  constexpr std::chrono::milliseconds kDeadline{200};
  auto channel = new_channel(env_.source(), true);
  ASSERT_TRUE(channel);
  const auto client = new_agent_client(*channel, env_.source(), kDeadline);
  for (const auto& call : every_call()) {
    if (call.method == proto::method::GetFileContents) continue;
    SCOPED_TRACE(call.method);
    // hold_calls makes the server accept this method and never answer, so only the deadline can
    // end the call.
    server_.hold_calls(call.method);
    auto result = call.invoke(client, *call.request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, Code::DeadlineExceeded) << result.error().debug();
  }
  v1::GetFileContentsResponse contents;
  contents.set_contents("slow");
  // The hook delays the reply by five deadlines, 1000 ms, before answering.
  server_.set_reply_hook(proto::method::GetFileContents, [&](const test_support::RecordedCall&) {
    std::this_thread::sleep_for(5 * kDeadline);  // the server is slow, not the test waiting for it
    return Reply::of(contents);
  });
  // The byte download and the decoded call both outlast the 200 ms deadline and succeed.
  auto bytes = client.get_file_bytes({}, std::nullopt);
  ASSERT_TRUE(bytes) << bytes.error().debug();
  EXPECT_EQ(bytes->size(), 4u);
  auto decoded = client.get_file_contents({});
  ASSERT_TRUE(decoded) << decoded.error().debug();
  EXPECT_EQ(decoded->contents(), "slow");
}

// No server runs here; only the trace line that new_agent_client writes when it is created is
// checked.
TEST(NewAgentClient, LogsAtTrace) {
  TestSettings env;
  env.set_url("http://127.0.0.1:1");
  test_support::LogCapture log;
  auto channel = new_channel(env.source(), true);
  ASSERT_TRUE(channel);
  new_agent_client(*channel, env.source(), platform::Periods{}.api_call);
  EXPECT_TRUE(log.contains(log::Level::Trace, "new_agent_client()"));
}

}  // namespace
}  // namespace brenvo_agent::api
