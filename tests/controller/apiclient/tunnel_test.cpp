// The tunnel task end to end against the test server.
#include <gtest/gtest.h>

#include "controller/apiclient/tunnel_machine.hpp"
#include "proto/service.hpp"

namespace brenvo_agent::controller::apiclient {

namespace v1 = ::brenvo::agent::v1;
namespace {

using test_support::Reply;
using Tunnel = TunnelMachine;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST_F(Tunnel, FirstMessageAnnouncesTheAgentIdWithoutIds) {
  struct Case {
    std::string agent_id;
    std::string wire;
  };
  size_t tunnels = 0;
  for (const auto& [agent_id, wire] : {Case{"agent-7", bytes({0x32, 0x09, 0x0A, 0x07}) + "agent-7"},
                                       Case{"", bytes({0x32, 0x00})}}) {
    SCOPED_TRACE(agent_id);
    make_current(agent_id);
    start();
    auto stream = server_->wait_for_tunnel(++tunnels);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->wait_for_messages(1));
    EXPECT_EQ(stream->received()[0], wire);
    EXPECT_EQ(stream->metadata().find("authorization")->second, "Bearer tunnel-key");
    stop();
  }
}

TEST_F(Tunnel, FirstMessageGoesOutBeforeTheServerSendsItsHeaders) {
  server_->send_tunnel_headers_at_open(false);
  make_current("agent-7");
  start();
  auto stream = tunnel();
  ASSERT_TRUE(stream);
  EXPECT_FALSE(logs_.contains(log::Level::Debug, "got: Streaming"));
  EXPECT_EQ(exchange(*stream, noop(3), 1).response_to_id(), 3u);
  EXPECT_TRUE(logs_.contains(log::Level::Debug, "got: Streaming"));
}

TEST_F(Tunnel, NoopIsAnsweredWithTheNextReplyId) {
  make_current("agent-7");
  start();
  auto stream = tunnel();
  ASSERT_TRUE(stream);
  exchange(*stream, noop(7), 1);
  EXPECT_EQ(stream->received()[1], bytes({0x08, 0x01, 0x10, 0x07, 0x22, 0x00}));
  exchange(*stream, noop(0), 2);
  // response_to_id is present even when it is 0.
  EXPECT_EQ(stream->received()[2], bytes({0x08, 0x02, 0x10, 0x00, 0x22, 0x00}));
  EXPECT_TRUE(logs_.contains(log::Level::Debug, "got: Streaming"));
  EXPECT_TRUE(logs_.contains(log::Level::Debug, "Got: TunnelServerToAgent { id: 7"));
  // Logged once the reply is written, which may be just after the server has it.
  EXPECT_TRUE(wait_for_log(log::Level::Debug, "Responded with TunnelAgentToServer { id: 1"));
}

TEST_F(Tunnel, MessagesWithoutAReplyTakeNoId) {
  make_current("agent-7");
  start();
  auto stream = tunnel();
  ASSERT_TRUE(stream);
  v1::TunnelServerToAgent response;
  response.set_id(4);
  response.mutable_noop_response();
  v1::TunnelServerToAgent error;
  error.set_id(5);
  error.mutable_error()->set_code(5);
  error.mutable_error()->set_message("gone");
  stream->send_raw(bytes({0x08, 0x02, 0x72, 0x00}));  // id 2 and an unknown field 14
  stream->send_raw("");
  stream->send(response);
  stream->send(error);
  const auto reply = exchange(*stream, noop(9), 1);
  EXPECT_EQ(reply.id(), 1u);
  EXPECT_EQ(reply.response_to_id(), 9u);
  EXPECT_EQ(stream->received().size(), 2u);
  EXPECT_EQ(count_logs(log::Level::Error, "API service responded with error: 5 gone"), 1u);
}

TEST_F(Tunnel, I2cBusListingIsNotImplemented) {
  make_current("agent-7");
  start();
  auto stream = tunnel();
  ASSERT_TRUE(stream);
  v1::TunnelServerToAgent request;
  request.set_id(11);
  request.mutable_i2c_find_busses_request();
  const auto reply = exchange(*stream, request, 1);
  EXPECT_EQ(reply.response_to_id(), 11u);
  EXPECT_EQ(reply.error().code(), 12);
  EXPECT_EQ(reply.error().message(), "NIY");
  EXPECT_EQ(reply.error().details_size(), 0);
}

TEST_F(Tunnel, WithoutACurrentConfigurationNothingIsOpenedOrLogged) {
  start();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  make_current("agent-7");
  clock_.advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(tunnel());
  ASSERT_TRUE(wait_for_log(log::Level::Debug, "got: Streaming"));
  EXPECT_EQ(server_->calls().size(), 1u);
  for (const auto& record : logs_.records()) {
    if (record.target.starts_with("brenvo_agent::controller::apiclient")) {
      EXPECT_EQ(record.message, "got: Streaming");
    }
  }
}

TEST_F(Tunnel, RejectedCallLogsOneWarningPerAttempt) {
  server_->set_reply(proto::method::Tunnel, Reply::failure(grpc::StatusCode::PERMISSION_DENIED, "not you"));
  make_current("agent-7");
  start();
  ASSERT_TRUE(wait_for_log(log::Level::Warn, "Tunnel stream closed: "));
  EXPECT_TRUE(logs_.contains(log::Level::Warn,
                             "Tunnel stream closed: Status { code: PermissionDenied, message: \"not you\""));
  pass_pause();
  ASSERT_TRUE(server_->wait_for_calls(2));
  ASSERT_TRUE(wait_for_log(log::Level::Warn, "Tunnel stream closed: ", 2));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(server_->calls(proto::method::Tunnel).size(), 2u);
  EXPECT_EQ(count_logs(log::Level::Warn, "Tunnel stream closed: "), 2u);
  EXPECT_FALSE(logs_.contains(log::Level::Debug, "got: Streaming"));
}

// A message that does not decode ends its stream at once (the clock does not move
// here, so no pause passes): requests sent behind it get no answer, and a new
// tunnel follows after the usual pause.
TEST_F(Tunnel, AMessageThatDoesNotDecodeEndsTheStreamAtOnceAndANewTunnelFollows) {
  make_current("agent-7");
  start();
  auto stream = tunnel();
  ASSERT_TRUE(stream);
  stream->send_raw(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
  for (uint64_t id = 1; id <= 7; ++id) stream->send(noop(id));
  ASSERT_TRUE(stream->wait_until_agent_done());
  ASSERT_TRUE(wait_for_log(log::Level::Warn, "Failed receiving tunnel message: status: Internal, message: "
                                             "\"failed to decode Protobuf message: "));
  EXPECT_EQ(stream->received().size(), 1u);
  pass_pause();
  auto next = tunnel(2);
  ASSERT_TRUE(next);
  EXPECT_EQ(exchange(*next, noop(1), 1).id(), 1u);  // ids start afresh
}

// Replies written just before a message that does not decode still reach the
// server: the agent ends its side of the stream first, so what it wrote is not
// dropped with the call. The server here reads each message a little late, so the
// last reply is still on its way when the agent ends the stream, and ends the call
// once the agent's side is done, as a server does.
TEST_F(Tunnel, RepliesWrittenBeforeAMessageThatDoesNotDecodeReachTheServer) {
  make_current("agent-7");
  start();
  v1::TunnelServerToAgent collect;
  collect.set_id(1);
  collect.mutable_collect_metrics_request();
  // Far above the time from the agent's first reply to its end of the stream, far
  // below the second it gives the server to end the call.
  constexpr std::chrono::milliseconds kReadDelay{BRENVO_TESTS_EMULATED ? 300 : 100};
  constexpr size_t kStreams = BRENVO_TESTS_EMULATED ? 3 : 10;
  size_t replies = 0;
  for (size_t n = 1; n <= kStreams; ++n) {
    auto stream = tunnel(n);
    ASSERT_TRUE(stream);
    stream->read_late(kReadDelay);
    stream->send(collect);
    stream->send(noop(2));
    stream->send_raw(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
    ASSERT_TRUE(stream->wait_until_agent_done());
    replies += stream->received().size() - 1;
    stream->finish();
    pass_pause();
  }
  EXPECT_EQ(replies, 2 * kStreams);
  EXPECT_EQ(count_logs(log::Level::Debug, "Responded with"), 2 * kStreams);
}

constexpr size_t kReceiveLimit = 4194304;

// A no-op request of `total` bytes: its id, an empty noop_request and an unknown
// field 15 (4-byte length) filling up the rest.
std::string padded_noop(uint64_t id, size_t total) {
  std::string out = bytes({0x08, static_cast<int>(id), 0x1A, 0x00, 0x7A});
  const size_t length = total - out.size() - 4;
  for (int i = 0; i < 4; ++i) out += static_cast<char>(((length >> (7 * i)) & 0x7F) | (i < 3 ? 0x80 : 0));
  out.append(length, 'x');
  return out;
}

// gRPC takes a message of up to 4 MiB; one request of any size up to that is
// answered when nothing else waits, however near the limit it is.
TEST_F(Tunnel, ALoneRequestUpToTheReceiveLimitIsAnswered) {
  make_current("agent-7");
  start();
  auto stream = tunnel();
  ASSERT_TRUE(stream);
  size_t index = 0;
  uint64_t id = 0;
  for (const size_t size : {kReceiveLimit - 64, kReceiveLimit - 63, kReceiveLimit - 1, kReceiveLimit}) {
    SCOPED_TRACE(size);
    const std::string request = padded_noop(++id, size);
    ASSERT_EQ(request.size(), size);
    stream->send_raw(request);
    ASSERT_TRUE(stream->wait_for_messages(++index + 1));
    const auto reply = stream->received_as<v1::TunnelAgentToServer>().at(index);
    EXPECT_EQ(reply.response_to_id(), id);
    EXPECT_EQ(reply.message_type_case(), v1::TunnelAgentToServer::kNoopResponse) << reply.error().message();
  }
}

TEST_F(Tunnel, AStreamEndedByTheServerIsReopenedAfterThePause) {
  make_current("agent-7");
  start();
  auto stream = tunnel();
  ASSERT_TRUE(stream);
  stream->finish();
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_FALSE(server_->wait_for_tunnel(2, std::chrono::milliseconds(0)));
  make_current("agent-8");
  clock_.advance(env_.periods.tunnel_reopen);
  auto next = tunnel(2);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->received_as<v1::TunnelAgentToServer>()[0].set_agent_id_request().agent_id(), "agent-8");
  EXPECT_FALSE(logs_.contains(log::Level::Debug, "Failed receiving tunnel message: "));
}

TEST_F(Tunnel, ServerGoneWhileIdleThenBackOnTheSamePort) {
  make_current("agent-7");
  start();
  auto stream = tunnel();
  ASSERT_TRUE(stream);
  // The agent's first message goes out before its call is open; an answered
  // request shows the stream open on both sides before the server goes.
  EXPECT_EQ(exchange(*stream, noop(1), 1).response_to_id(), 1u);
  stream.reset();
  const int port = server_->port();
  server_.reset();
  ASSERT_TRUE(wait_for_log(log::Level::Debug, "Failed receiving tunnel message: "));
  server_ = std::make_unique<test_support::TestServer>(port);
  pass_pause();
  auto next = tunnel();
  ASSERT_TRUE(next);
  EXPECT_EQ(exchange(*next, noop(2), 1).response_to_id(), 2u);
}

TEST_F(Tunnel, ManyNoopsAreEachAnsweredOnceInOrder) {
  make_current("agent-7");
  start();
  auto stream = tunnel();
  ASSERT_TRUE(stream);
  constexpr uint64_t kCount = 200;
  for (uint64_t id = 1; id <= kCount; ++id) stream->send(noop(1000 + id));
  ASSERT_TRUE(stream->wait_for_messages(kCount + 1));
  const auto received = stream->received_as<v1::TunnelAgentToServer>();
  ASSERT_EQ(received.size(), kCount + 1);
  for (uint64_t i = 1; i <= kCount; ++i) {
    EXPECT_EQ(received[i].id(), i);
    EXPECT_EQ(received[i].response_to_id(), 1000 + i);
  }
}

}  // namespace
}  // namespace brenvo_agent::controller::apiclient
