#include "controller/apiclient/tunnel.hpp"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include <condition_variable>
#include <mutex>

#include "proto/service.hpp"
#include "api/unary_call.hpp"

namespace brenvo_agent::controller::apiclient {

using Outbound = runtime::BoundedQueue<std::string>;

namespace {

grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

api::Metadata to_metadata(const std::multimap<grpc::string_ref, grpc::string_ref>& entries) {
  api::Metadata out;
  for (const auto& [key, value] : entries) {
    out.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return out;
}

}  // namespace

// The library's side of one call. Two holds (the task's reads and its writes) keep
// the call from ending while the task may still start an operation.
class TunnelReactor : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  explicit TunnelReactor(std::shared_ptr<Outbound> outbound) : outbound_(std::move(outbound)) {}

  void begin() {
    AddMultipleHolds(2);
    StartCall();
    write_next();
  }
  void release() {
    RemoveHold();
    RemoveHold();
  }

  // Starts a write of the next queued message unless one is in flight.
  void write_next() {
    std::unique_lock lock(mutex_);
    if (writing_ || writes_ended_) return;
    auto next = outbound_->try_pop();
    if (!next) return;
    out_ = to_buffer(*next);
    writing_ = true;
    lock.unlock();
    StartWrite(&out_);
  }

  bool wait_headers() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return headers_.has_value(); });
    return *headers_;
  }

  // The next message; nothing once the server's side has ended.
  std::optional<std::string> read_next() {
    {
      std::lock_guard lock(mutex_);
      if (reads_ended_) return std::nullopt;
      reading_ = true;
    }
    StartRead(&in_);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !reading_; });
    if (reads_ended_) return std::nullopt;
    return std::move(inbound_);
  }

  grpc::Status wait_done() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_; });
    return status_;
  }

  bool done() const {
    std::lock_guard lock(mutex_);
    return done_;
  }

  void OnReadInitialMetadataDone(bool ok) override {
    std::lock_guard lock(mutex_);
    headers_ = ok;
    changed_.notify_all();
  }

  void OnReadDone(bool ok) override {
    std::lock_guard lock(mutex_);
    if (ok) {
      inbound_ = api::to_string(in_);
    } else {
      reads_ended_ = true;
    }
    in_.Clear();
    reading_ = false;
    changed_.notify_all();
  }

  void OnWriteDone(bool ok) override {
    {
      std::lock_guard lock(mutex_);
      writing_ = false;
      if (!ok) writes_ended_ = true;
    }
    // A refused write means the call is over: senders waiting for room must not
    // wait for OnDone, which comes only once the task lets go of its holds.
    if (!ok) return outbound_->close();
    write_next();
  }

  void OnDone(const grpc::Status& status) override {
    outbound_->close();
    std::lock_guard lock(mutex_);
    status_ = status;
    done_ = true;
    changed_.notify_all();
  }

 private:
  const std::shared_ptr<Outbound> outbound_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> headers_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
  std::string inbound_;
  bool reading_ = false;
  bool reads_ended_ = false;
  bool writing_ = false;
  bool writes_ended_ = false;
  bool done_ = false;
  grpc::Status status_;
};

TunnelCall::TunnelCall()
    : outbound_(std::make_shared<Outbound>(kTunnelQueueCapacity)),
      context_(std::make_unique<grpc::ClientContext>()),
      reactor_(std::make_unique<TunnelReactor>(outbound_)) {}

TunnelCall::~TunnelCall() {
  if (!started_) return;
  cancel();
  finish();
}

bool TunnelCall::send(std::string bytes) {
  if (!outbound_->push(std::move(bytes))) return false;
  if (started_ && !holds_released_) reactor_->write_next();
  return true;
}

std::expected<void, api::Status> TunnelCall::start(const api::AgentClient& client) {
  if (auto authorized = client.authorize(*context_); !authorized) return std::unexpected(authorized.error());
  grpc::GenericStub stub(client.channel());
  stub.PrepareBidiStreamingCall(context_.get(), proto::method_path(proto::method::Tunnel), grpc::StubOptions(),
                                reactor_.get());
  started_ = true;
  reactor_->begin();
  return {};
}

std::expected<void, api::Status> TunnelCall::wait_open() {
  if (reactor_->wait_headers()) return {};
  return std::unexpected(finish());
}

std::expected<std::optional<std::string>, api::Status> TunnelCall::read() {
  if (!holds_released_) {
    if (auto message = reactor_->read_next()) return message;
  }
  auto status = finish();
  if (status.ok()) return std::nullopt;
  return std::unexpected(std::move(status));
}

void TunnelCall::cancel() {
  if (started_ && !reactor_->done()) context_->TryCancel();
}

api::Status TunnelCall::finish() {
  if (!holds_released_) {
    holds_released_ = true;
    reactor_->release();
  }
  const grpc::Status status = reactor_->wait_done();
  if (status.ok()) return api::Status(api::Code::Ok, {});
  return api::Status::from_grpc(status, to_metadata(context_->GetServerTrailingMetadata()));
}

}  // namespace brenvo_agent::controller::apiclient
