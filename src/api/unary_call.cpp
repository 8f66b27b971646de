/*
 * Runs one unary gRPC call through a generic stub, driving each step on a private completion queue
 * and waiting for it, so the call is synchronous. buffer_unary_call collects the reply buffers,
 * the final status and the trailers. to_raw_reply flattens the buffers to strings, and
 * decode_reply turns the result into one decoded response or a Status. unary_call chains encoding,
 * the raw call and decoding.
 */
#include "api/unary_call.hpp"

#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include "api/bearer_interceptor.hpp"
#include "proto/codec.hpp"
#include "proto/service.hpp"

namespace brenvo_agent::api {
namespace {

// Each step of the call is one operation on the call's own completion queue,
// waited for before the next one starts.
class CallQueue {
 public:
  ~CallQueue() {
    // A completion queue must be shut down and drained of every pending event before it is
    // destroyed.
    queue_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue_.Next(&tag, &ok)) {
    }
  }
  grpc::CompletionQueue* get() { return &queue_; }
  // One tag serves every step, because only one operation is ever outstanding.
  void* tag() { return this; }
  // The outcome of the operation started last.
  bool wait() {
    void* tag = nullptr;
    bool ok = false;
    // Next returns false only once the queue is shut down; ok false means the operation itself
    // failed.
    return queue_.Next(&tag, &ok) && ok;
  }

 private:
  grpc::CompletionQueue queue_;
};

grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

Metadata to_metadata(const std::multimap<grpc::string_ref, grpc::string_ref>& entries) {
  Metadata out;
  // The multimap yields entries sorted by key, so the result follows key order. string_ref is not
  // null-terminated, hence the copies by data and size.
  for (const auto& [key, value] : entries) out.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  return out;
}

}  // namespace

std::string to_string(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

RawReply to_raw_reply(BufferReply reply) {
  RawReply out{{}, std::move(reply.status), std::move(reply.trailers)};
  for (auto& message : reply.messages) {
    out.messages.push_back(to_string(message));
    // Each buffer is released as soon as it has been copied.
    message.Clear();
  }
  return out;
}

std::expected<RawReply, Status> raw_unary_call(const std::shared_ptr<grpc::Channel>& channel,
                                               const settings::SettingsSource& settings, std::string_view method,
                                               const std::string& request_bytes, Deadline deadline) {
  auto reply = buffer_unary_call(channel, settings, method, request_bytes, deadline);
  if (!reply) return std::unexpected(reply.error());
  return to_raw_reply(std::move(*reply));
}

std::expected<BufferReply, Status> buffer_unary_call(const std::shared_ptr<grpc::Channel>& channel,
                                                     const settings::SettingsSource& settings, std::string_view method,
                                                     const std::string& request_bytes, Deadline deadline) {
  grpc::ClientContext context;
  // The bound starts here, before the bearer hook runs, so the hook's time also counts against it.
  if (deadline) context.set_deadline(std::chrono::system_clock::now() + *deadline);
  if (auto authorized = bearer_interceptor(settings, context); !authorized) return std::unexpected(authorized.error());

  BufferReply reply;
  {
    CallQueue queue;
    grpc::GenericStub stub(channel);
    auto call = stub.PrepareCall(&context, proto::method_path(method), queue.get());
    if (!call) return std::unexpected(Status(Code::Internal, "the call could not be prepared"));
    call->StartCall(queue.tag());
    // If the call does not start, nothing is written; the reads then fail and Finish still
    // supplies the status.
    if (queue.wait()) {
      const grpc::ByteBuffer request = to_buffer(request_bytes);
      call->WriteLast(request, grpc::WriteOptions(), queue.tag());
      queue.wait();  // a refused write shows in the final status
    }
    for (;;) {
      grpc::ByteBuffer message;
      call->Read(&message, queue.tag());
      // A failed read marks the end of the answer. Every message before it is kept, including any
      // past the first.
      if (!queue.wait()) break;
      reply.messages.push_back(std::move(message));
    }
    call->Finish(&reply.status, queue.tag());
    queue.wait();
  }
  reply.trailers = to_metadata(context.GetServerTrailingMetadata());
  return reply;
}

std::expected<void, Status> decode_reply(const RawReply& reply, google::protobuf::Message& response) {
  for (size_t i = 0; i < reply.messages.size(); ++i) {
    std::unique_ptr<google::protobuf::Message> dropped;
    // Messages after the first are decoded into a throw-away instance of the same type, so for
    // them only a decode failure matters.
    google::protobuf::Message& target = i == 0 ? response : *(dropped = std::unique_ptr<google::protobuf::Message>(response.New()));
    if (auto decoded = proto::decode(reply.messages[i], target); !decoded) {
      // Decode failures take precedence over the status: with two messages where the second fails
      // to decode, the response is cleared and Internal is returned, even if the status was not
      // OK.
      response.Clear();
      return std::unexpected(Status(Code::Internal, decoded.error().to_string()));
    }
  }
  if (!reply.status.ok()) {
    response.Clear();
    return std::unexpected(Status::from_grpc(reply.status, reply.trailers));
  }
  if (reply.messages.empty()) return std::unexpected(Status(Code::Internal, "Missing response message."));
  return {};
}

std::expected<void, Status> unary_call(const std::shared_ptr<grpc::Channel>& channel,
                                       const settings::SettingsSource& settings, std::string_view method,
                                       const google::protobuf::Message& request, google::protobuf::Message& response,
                                       Deadline deadline) {
  auto reply = raw_unary_call(channel, settings, method, proto::encode(request), deadline);
  if (!reply) return std::unexpected(reply.error());
  return decode_reply(*reply, response);
}

}  // namespace brenvo_agent::api
