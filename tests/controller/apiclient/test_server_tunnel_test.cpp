// The test server's Tunnel streams, driven from both ends, as the tunnel's own
// tests will use them.
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include "api/agent_client.hpp"
#include "api/test_settings.hpp"
#include "api/channel.hpp"
#include "platform/agent_env.hpp"
#include "proto/codec.hpp"
#include "proto/service.hpp"
#include "support/test_server.hpp"

namespace brenvo_agent::controller::apiclient {

namespace v1 = ::brenvo::agent::v1;
namespace {

using test_support::Reply;
using test_support::TestServer;

// A bare client side of one Tunnel call, one operation at a time.
class TunnelCall {
 public:
  // Sets up and starts the call. authorize has to put the client's credentials on context_ before
  // StartCall sends the headers. A failed authorize does not stop the call; it is remembered and
  // reported by started(). Each operation uses `this` as its tag and is waited for at once, so at
  // most one operation is ever outstanding.
  explicit TunnelCall(const api::AgentClient& client) : stub_(client.channel()) {
    authorized_ = client.authorize(context_).has_value();
    call_ = stub_.PrepareCall(&context_, proto::method_path(proto::method::Tunnel), &queue_);
    call_->StartCall(this);
    started_ = wait();
  }
  // Cancelling first makes a still-pending Finish complete at once rather than waiting on the
  // server. Events left in the queue must be drained after Shutdown before the queue is destroyed.
  ~TunnelCall() {
    context_.TryCancel();
    // Finish may be requested only once per call, so it is skipped when a test already called
    // finish().
    if (!finished_) finish();
    queue_.Shutdown();
    void* tag;
    bool ok;
    while (queue_.Next(&tag, &ok)) {
    }
  }
  // True only when both the credentials were attached and StartCall's completion came back ok.
  bool started() const { return authorized_ && started_; }
  // Encodes the message into one slice and blocks until the write completes. Gives false once the
  // stream can no longer carry writes.
  bool write(const google::protobuf::Message& message) {
    grpc::Slice slice(proto::encode(message));
    grpc::ByteBuffer buffer(&slice, 1);
    call_->Write(buffer, this);
    return wait();
  }
  // A read that completes with ok false is how the end of the server's side, or a failed call,
  // shows. It gives nullopt, and finish() then tells why.
  std::optional<v1::TunnelServerToAgent> read() {
    grpc::ByteBuffer buffer;
    call_->Read(&buffer, this);
    if (!wait()) return std::nullopt;
    std::vector<grpc::Slice> slices;
    // Dump hands back the buffer's slices. Joined in order, they rebuild the encoded message for
    // decode_or_fail.
    EXPECT_TRUE(buffer.Dump(&slices).ok());
    std::string bytes;
    for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    return test_support::decode_or_fail<v1::TunnelServerToAgent>(bytes);
  }
  // Half-closes the client side. The completion's ok value is not checked.
  void writes_done() {
    call_->WritesDone(this);
    wait();
  }
  grpc::Status finish() {
    grpc::Status status;
    call_->Finish(&status, this);
    wait();
    finished_ = true;
    return status;
  }

 private:
  // Blocks for the single outstanding operation. Gives false both when that operation failed and
  // when the queue is shut down, so callers need not tell the two apart.
  bool wait() {
    void* tag;
    bool ok = false;
    return queue_.Next(&tag, &ok) && ok;
  }
  // Members are destroyed in reverse order, so call_ goes before the stub, queue and context it
  // was built on.
  grpc::ClientContext context_;
  grpc::CompletionQueue queue_;
  grpc::GenericStub stub_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  bool authorized_ = false;
  bool started_ = false;
  bool finished_ = false;
};

// Points the settings at a fresh TestServer with key "tunnel-key" and builds the client on a new
// channel. The client is held in an optional because it can only be made once the channel exists.
class TunnelServerTest : public ::testing::Test {
 protected:
  TunnelServerTest() {
    env_.set_url(server_.url());
    env_.set_key("tunnel-key");
    auto channel = api::new_channel(env_.source(), false);
    EXPECT_TRUE(channel) << channel.error().text;
    client_.emplace(api::new_agent_client(*channel, env_.source(), platform::Periods{}.api_call));
  }
  api::TestSettings env_;
  TestServer server_;
  std::optional<api::AgentClient> client_;
};

v1::TunnelAgentToServer set_agent_id(const std::string& id) {
  v1::TunnelAgentToServer message;
  message.mutable_set_agent_id_request()->set_agent_id(id);
  return message;
}

TEST_F(TunnelServerTest, MessagesFlowBothWaysAndTheServerEndsTheStream) {
  TunnelCall call(*client_);
  ASSERT_TRUE(call.started());
  ASSERT_TRUE(call.write(set_agent_id("agent-1")));

  auto tunnel = server_.wait_for_tunnel();
  ASSERT_TRUE(tunnel);
  ASSERT_TRUE(tunnel->wait_for_messages(1));
  const auto received = tunnel->received_as<v1::TunnelAgentToServer>();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].set_agent_id_request().agent_id(), "agent-1");
  // The server sees "Bearer " followed by the key the fixture set.
  auto authorization = tunnel->metadata().find("authorization");
  ASSERT_NE(authorization, tunnel->metadata().end());
  EXPECT_EQ(authorization->second, "Bearer tunnel-key");
  EXPECT_EQ(server_.calls(proto::method::Tunnel).size(), 1u);

  for (uint64_t id : {7, 8}) {
    v1::TunnelServerToAgent request;
    request.set_id(id);
    request.mutable_noop_request();
    tunnel->send(request);
  }
  // Both requests are sent before the status. The reads below show the server delivers them, in
  // order, before ending with UNAVAILABLE; a third read then fails.
  tunnel->finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away"));
  EXPECT_EQ(call.read()->id(), 7u);
  EXPECT_EQ(call.read()->id(), 8u);
  EXPECT_FALSE(call.read());
  const auto status = call.finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "going away");
}

TEST_F(TunnelServerTest, TheAgentClosingItsSideIsSeen) {
  TunnelCall call(*client_);
  auto tunnel = server_.wait_for_tunnel();
  ASSERT_TRUE(tunnel);
  call.writes_done();
  EXPECT_TRUE(tunnel->wait_until_agent_done());
  tunnel->finish();
  EXPECT_TRUE(call.finish().ok());
}

TEST_F(TunnelServerTest, APausedStreamTakesNoMoreMessagesUntilResumed) {
  TunnelCall call(*client_);
  ASSERT_TRUE(call.write(set_agent_id("agent-1")));
  auto tunnel = server_.wait_for_tunnel();
  ASSERT_TRUE(tunnel);
  ASSERT_TRUE(tunnel->wait_for_messages(1));
  // The server stops taking messages here. agent-1 is already counted, so three messages can only
  // arrive after resume.
  tunnel->pause_reading();
  // A read started before the pause may still take one of them.
  ASSERT_TRUE(call.write(set_agent_id("agent-2")));
  ASSERT_TRUE(call.write(set_agent_id("agent-3")));
  // The 100 ms wait must see fewer than 3 messages. A read already posted may still take agent-2,
  // but agent-3 must wait.
  EXPECT_FALSE(tunnel->wait_for_messages(3, std::chrono::milliseconds(100)));
  tunnel->resume_reading();
  ASSERT_TRUE(tunnel->wait_for_messages(3));
  EXPECT_EQ(tunnel->received_as<v1::TunnelAgentToServer>()[2].set_agent_id_request().agent_id(), "agent-3");
}

TEST_F(TunnelServerTest, HeadersComeAtOpenUnlessWithheld) {
  {
    // A raw call with default server settings. ReadInitialMetadata completing ok shows that the
    // headers arrived at open, before any message.
    grpc::ClientContext context;
    ASSERT_TRUE(client_->authorize(context));
    grpc::CompletionQueue queue;
    grpc::GenericStub stub(client_->channel());
    auto call = stub.PrepareCall(&context, proto::method_path(proto::method::Tunnel), &queue);
    call->StartCall(nullptr);
    void* tag;
    bool ok = false;
    ASSERT_TRUE(queue.Next(&tag, &ok) && ok);
    call->ReadInitialMetadata(nullptr);
    ASSERT_TRUE(queue.Next(&tag, &ok));
    EXPECT_TRUE(ok);
    // Cancelling lets Finish complete without the server ending the stream. The one Next below
    // takes that completion before the queue is shut down and drained.
    context.TryCancel();
    grpc::Status status;
    call->Finish(&status, nullptr);
    queue.Next(&tag, &ok);
    queue.Shutdown();
    while (queue.Next(&tag, &ok)) {
    }
  }
  server_.send_tunnel_headers_at_open(false);
  TunnelCall call(*client_);
  // This is the server's second tunnel, since the block above opened the first. With headers
  // withheld, a read still gets message 3, as the headers then travel with it.
  auto tunnel = server_.wait_for_tunnel(2);
  ASSERT_TRUE(tunnel);
  v1::TunnelServerToAgent noop;
  noop.set_id(3);
  noop.mutable_noop_request();
  tunnel->send(noop);
  EXPECT_EQ(call.read()->id(), 3u);
}

TEST_F(TunnelServerTest, AScriptedTunnelReplyRejectsTheCall) {
  // The scripted failure is recorded as a call, but no tunnel is opened. A zero-timeout wait for
  // tunnel 1 therefore finds none.
  server_.set_reply(proto::method::Tunnel, Reply::failure(grpc::StatusCode::PERMISSION_DENIED, "not you"));
  TunnelCall call(*client_);
  EXPECT_FALSE(call.read());
  const auto status = call.finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(server_.calls(proto::method::Tunnel).size(), 1u);
  EXPECT_FALSE(server_.wait_for_tunnel(1, std::chrono::milliseconds(0)));
}

TEST(TestServerLife, StopsWithATunnelStillOpen) {
  api::TestSettings env;
  env.set_key("k");
  auto server = std::make_unique<TestServer>();
  env.set_url(server->url());
  auto channel = api::new_channel(env.source(), false);
  ASSERT_TRUE(channel);
  const auto client = api::new_agent_client(*channel, env.source(), platform::Periods{}.api_call);
  TunnelCall call(client);
  ASSERT_TRUE(server->wait_for_tunnel());
  // Destroying the server with the call open must not hang. The client sees its read fail and a
  // non-ok status.
  server.reset();
  EXPECT_FALSE(call.read());
  EXPECT_FALSE(call.finish().ok());
}

}  // namespace
}  // namespace brenvo_agent::controller::apiclient
