#pragma once
// One unary call of brenvo.agent.v1.Agent over a channel, with the agent's own
// codec deciding every byte sent and every response accepted.
#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/support/byte_buffer.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/status.hpp"
#include "settings/settings.hpp"

namespace brenvo_agent::api {

// What came back from the server before decoding, each message in the buffer
// gRPC received it in.
struct BufferReply {
  std::vector<grpc::ByteBuffer> messages;
  grpc::Status status;
  Metadata trailers;
};

// The same with each message copied into one string.
struct RawReply {
  std::vector<std::string> messages;
  grpc::Status status;
  Metadata trailers;
};

// How long a call may take in all; none for no bound. Past it the call ends with
// DeadlineExceeded.
using Deadline = std::optional<std::chrono::milliseconds>;

// Runs the bearer hook with `settings` (a failure ends the call, nothing sent), then sends
// `request_bytes` as the one request message to `method` and reads every message
// of the answer and its final status. No compression.
std::expected<BufferReply, Status> buffer_unary_call(const std::shared_ptr<grpc::Channel>& channel,
                                                     const settings::SettingsSource& settings, std::string_view method,
                                                     const std::string& request_bytes, Deadline deadline);
std::expected<RawReply, Status> raw_unary_call(const std::shared_ptr<grpc::Channel>& channel,
                                               const settings::SettingsSource& settings, std::string_view method,
                                               const std::string& request_bytes, Deadline deadline);
// A received message as one string.
std::string to_string(const grpc::ByteBuffer& buffer);
RawReply to_raw_reply(BufferReply reply);

// Turns an answer into the first message, decoded into `response`:
// a message that does not decode gives Internal with the decode error's text
// (later messages are decoded too, and dropped); then a non-OK status is
// returned as it is; an OK answer without a message gives Internal
// "Missing response message.".
std::expected<void, Status> decode_reply(const RawReply& reply, google::protobuf::Message& response);

// The two steps together, with `request` encoded by the agent's codec.
std::expected<void, Status> unary_call(const std::shared_ptr<grpc::Channel>& channel,
                                       const settings::SettingsSource& settings, std::string_view method,
                                       const google::protobuf::Message& request, google::protobuf::Message& response,
                                       Deadline deadline);

}  // namespace brenvo_agent::api
