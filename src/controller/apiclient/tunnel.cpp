#include "controller/apiclient/tunnel.hpp"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "api/unary_call.hpp"
#include "controller/apiclient/run_tunnel.hpp"
#include "log/log.hpp"
#include "proto/service.hpp"
#include "runtime/guard.hpp"

namespace brenvo_agent::controller::apiclient {

using Outbound = runtime::BoundedQueue<std::string>;
using Deadline = std::chrono::steady_clock::time_point;

namespace {

// Answers to refused requests waiting to be written: past these the server is
// not taking what the agent writes, and further answers are dropped.
constexpr size_t kRefusalsQueued = kTunnelQueueCapacity;
constexpr std::string_view kTakeFailed = "Failed taking a tunnel message";
constexpr std::string_view kWriteDoneFailed = "Failed after writing a tunnel message";
constexpr std::string_view kEndFailed = "Failed ending the tunnel stream";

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
  TunnelReactor(std::shared_ptr<Outbound> outbound, TunnelCall::Refuse refuse)
      : outbound_(std::move(outbound)), refuse_(std::move(refuse)) {}

  void begin() {
    AddMultipleHolds(2);
    StartCall();
    read_ahead();
    write_next();
  }
  void release() {
    RemoveHold();
    RemoveHold();
  }

  // Starts a write of the next answer to a refused request or, when there is
  // none, of the next queued message, unless a write is in flight.
  void write_next() {
    std::unique_lock lock(mutex_);
    if (writing_ || writes_ended_) return;
    writing_refusal_ = !refusals_.empty();
    if (writing_refusal_) {
      out_ = to_buffer(refusals_.front());
      refusals_.pop_front();
    } else {
      auto next = outbound_->try_pop();
      if (!next) return;
      out_ = to_buffer(*next);
    }
    writing_ = true;
    lock.unlock();
    StartWrite(&out_);
  }

  // Starts the next read unless one is in flight or the server's side has ended.
  void read_ahead() {
    {
      std::lock_guard lock(mutex_);
      if (reading_ || reads_ended_) return;
      reading_ = true;
    }
    StartRead(&in_);
  }

  bool wait_headers() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return headers_.has_value(); });
    return *headers_;
  }

  // The next message, or what failed in one of the library's callbacks in its
  // place; nothing once the server's side has ended and every message read before
  // has been taken, or when `deadline` came first.
  std::optional<std::expected<std::string, api::Status>> read_next(std::optional<Deadline> deadline) {
    std::optional<std::expected<std::string, api::Status>> next;
    {
      std::unique_lock lock(mutex_);
      const auto readable = [&] { return !inbound_.empty() || reads_ended_ || failure_due_locked(); };
      if (!deadline) {
        changed_.wait(lock, readable);
      } else if (!changed_.wait_until(lock, *deadline, readable)) {
        return std::nullopt;
      }
      if (failure_due_locked()) return std::unexpected(tell_failure_locked());
      if (inbound_.empty()) return std::nullopt;
      next = std::move(inbound_.front());
      inbound_.pop_front();
      inbound_bytes_ -= (*next)->size() + kTunnelKeepingBytes;
      ++taken_;
    }
    return next;
  }

  void on_end(std::function<void()> listener) {
    bool now = false;
    {
      std::lock_guard lock(mutex_);
      end_listener_ = listener;
      now = stream_ended_;
    }
    if (now && listener) listener();
  }

  bool ended() const {
    std::lock_guard lock(mutex_);
    return stream_ended_;
  }

  // Whether `count` messages were written before the stream ended.
  bool wait_written(uint64_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return written_ >= count || stream_ended_; });
    return written_ >= count;
  }

  // A write is still out although the server's side has ended: the server may
  // never take it, and then the call would never end by itself.
  bool writing_after_end() const {
    std::lock_guard lock(mutex_);
    return reads_ended_ && writing_;
  }

  grpc::Status wait_done() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_; });
    return status_;
  }

  // Once the call is over, what failed in a callback and was not told yet: OnDone
  // comes only once the task has let go of the call, when no read is left to tell it.
  std::optional<api::Status> untold_failure() {
    std::lock_guard lock(mutex_);
    if (!done_ || !failure_ || failure_told_) return std::nullopt;
    return tell_failure_locked();
  }

  // Whether the call ended by `deadline`.
  bool wait_done_until(Deadline deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return done_; });
  }

  // No write starts from now on; this side is closed once the write in flight,
  // if any, is done. Answers to refused requests not yet written are dropped.
  void close_writes() {
    outbound_->close();
    bool half_close = false;
    {
      std::lock_guard lock(mutex_);
      writes_ended_ = true;
      close_wanted_ = true;
      half_close = take_half_close_locked();
    }
    if (half_close) StartWritesDone();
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

  // What fails in a callback (out of memory, say, or an end listener that throws)
  // must not stay in the library, which would swallow it and leave the call to
  // wait for ever: the task is told in the next message's place, as of a receive
  // that failed, and ends the stream. A failure in taking a message lets reading
  // go on, so that the end is still seen.
  void OnReadDone(bool ok) override {
    if (!ok) return guarded(kEndFailed, [&] { reads_ended(); });
    auto took = runtime::catch_all([&] { take_message(); });
    if (!took) failed_taking(std::move(took.error()));
    read_ahead();
  }

  void OnWriteDone(bool ok) override {
    guarded(kWriteDoneFailed, [&] { write_done(ok); });
  }

  // The call is over whatever fails here: the task waits for it.
  void OnDone(const grpc::Status& status) override {
    guarded(kEndFailed, [&] {
      {
        std::lock_guard lock(mutex_);
        status_ = status;
      }
      end_stream();
    });
    std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }

 private:
  // Keeps the message just read for the task, or refuses it when it would take
  // what is kept past the bound. One that finds nothing kept is
  // kept whatever its size: gRPC's receive limit bounds it, and the bound, which
  // counts what keeping costs, would otherwise refuse the largest messages gRPC
  // takes even with nothing else waiting.
  void take_message() {
    std::string message = api::to_string(in_);
    in_.Clear();
    const size_t size = message.size() + kTunnelKeepingBytes;
    bool kept = false;
    {
      std::lock_guard lock(mutex_);
      reading_ = false;
      kept = inbound_.empty() || inbound_bytes_ + size <= kTunnelReadAheadBytes;
      if (kept) {
        inbound_.push_back(std::move(message));
        inbound_bytes_ += size;
        changed_.notify_all();
      }
    }
    if (!kept) refuse(message);
  }

  // The server's side has ended: ours is closed once no write is out, before
  // anyone is told, so that the call ends even when telling them fails.
  void reads_ended() {
    bool half_close = false;
    {
      std::lock_guard lock(mutex_);
      reading_ = false;
      reads_ended_ = true;
      writes_ended_ = true;
      half_close = take_half_close_locked();
      in_.Clear();
      changed_.notify_all();
    }
    if (half_close) StartWritesDone();
    end_stream();
  }

  void write_done(bool ok) {
    bool half_close = false;
    {
      std::lock_guard lock(mutex_);
      writing_ = false;
      if (ok && !writing_refusal_) ++written_;
      if (!ok) writes_ended_ = true;
      half_close = take_half_close_locked();
      changed_.notify_all();
    }
    if (half_close) StartWritesDone();
    // A refused write means the call is over: senders waiting for room must not
    // wait for OnDone, which comes only once the task lets go of its holds.
    if (!ok) return end_stream();
    write_next();
  }

  // Runs `work`, a callback's; what escapes it is kept for the task, headed `lead`.
  template <typename Work>
  void guarded(std::string_view lead, Work&& work) noexcept {
    auto ran = runtime::catch_all(std::forward<Work>(work));
    if (!ran) failed(lead, std::move(ran.error()));
  }

  void failed_taking(runtime::Escaped escaped) noexcept {
    {
      std::lock_guard lock(mutex_);
      reading_ = false;
      in_.Clear();
    }
    failed(kTakeFailed, std::move(escaped));
  }

  // What failed in a callback is told to the task after the messages kept before
  // it; only the first is.
  void failed(std::string_view lead, runtime::Escaped escaped) noexcept {
    std::lock_guard lock(mutex_);
    if (!failure_ && !failure_told_) {
      failure_.emplace(Failure{.lead = lead, .escaped = std::move(escaped)});
      failure_at_ = taken_ + inbound_.size();
    }
    changed_.notify_all();
  }

  bool failure_due_locked() const { return failure_ && !failure_told_ && taken_ == failure_at_; }

  api::Status tell_failure_locked() {
    failure_told_ = true;
    return api::Status(api::Code::Internal, failure_->escaped.text(failure_->lead));
  }

  void refuse(const std::string& message) {
    const api::Status refusal(
        api::Code::ResourceExhausted,
        fmt::format("Request of {} bytes refused: requests not yet handled may hold at most {} bytes in all",
                    message.size(), kTunnelReadAheadBytes));
    if (!refuse_) return;
    auto answer = refuse_(message, refusal);
    if (!answer) return;
    {
      std::lock_guard lock(mutex_);
      if (refusals_.size() >= kRefusalsQueued) {
        log::error(kTunnelLogTarget, "Failed sending response: {}", "SendError { .. }");
        return;
      }
      refusals_.push_back(std::move(*answer));
    }
    write_next();
  }

  // Once the server's side has ended, or this side is to close, ours is closed
  // as soon as no write is out. The call's status comes only when both sides are
  // closed: a response that ended without trailers would otherwise leave the call
  // open for ever.
  bool take_half_close_locked() {
    if (!(reads_ended_ || close_wanted_) || writing_ || half_closed_) return false;
    half_closed_ = true;
    return true;
  }

  // The stream is over: no more messages are taken for sending, and whoever
  // waits for something from this stream is told.
  void end_stream() {
    outbound_->close();
    std::function<void()> listener;
    {
      std::lock_guard lock(mutex_);
      stream_ended_ = true;
      listener = end_listener_;
      changed_.notify_all();
    }
    if (listener) listener();
  }

  const std::shared_ptr<Outbound> outbound_;
  const TunnelCall::Refuse refuse_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> headers_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
  std::deque<std::string> inbound_;
  size_t inbound_bytes_ = 0;
  struct Failure {
    std::string_view lead;  // what was being done
    runtime::Escaped escaped;
  };
  uint64_t taken_ = 0;              // messages the task has taken
  std::optional<Failure> failure_;  // what failed in a callback
  uint64_t failure_at_ = 0;         // told once the task has taken this many
  bool failure_told_ = false;
  std::deque<std::string> refusals_;  // answers to refused requests, not yet written
  uint64_t written_ = 0;
  std::function<void()> end_listener_;
  bool reading_ = false;
  bool reads_ended_ = false;
  bool writing_ = false;
  bool writing_refusal_ = false;  // the write in flight answers a refused request
  bool writes_ended_ = false;
  bool close_wanted_ = false;  // the task closes this side
  bool half_closed_ = false;
  bool stream_ended_ = false;
  bool done_ = false;
  grpc::Status status_;
};

TunnelCall::TunnelCall(Refuse refuse)
    : outbound_(std::make_shared<Outbound>(kTunnelQueueCapacity)),
      context_(std::make_unique<grpc::ClientContext>()),
      reactor_(std::make_unique<TunnelReactor>(outbound_, std::move(refuse))) {}

TunnelCall::~TunnelCall() {
  if (!started_) return;
  cancel();
  finish();
}

bool TunnelCall::send(std::string bytes) {
  if (!outbound_->push(std::move(bytes))) return false;
  ++queued_;
  if (started_ && !holds_released_) reactor_->write_next();
  return true;
}

bool TunnelCall::wait_written() { return reactor_->wait_written(queued_); }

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

std::expected<TunnelCall::Received, api::Status> TunnelCall::read() {
  if (!holds_released_) {
    if (auto next = reactor_->read_next(close_deadline_)) {
      if (*next) return Received{.message = std::move(**next), .failure = std::nullopt};
      return Received{.message = std::nullopt, .failure = std::move(next->error())};
    }
  }
  auto status = finish();
  if (auto failure = reactor_->untold_failure()) {
    return Received{.message = std::nullopt, .failure = std::move(failure)};
  }
  if (status.ok()) return Received{};
  return std::unexpected(std::move(status));
}

void TunnelCall::on_end(std::function<void()> listener) { reactor_->on_end(std::move(listener)); }

bool TunnelCall::ended() const { return reactor_->ended(); }

void TunnelCall::close() {
  if (!started_ || close_deadline_ || holds_released_) return;
  close_deadline_ = std::chrono::steady_clock::now() + kTunnelCloseGrace;
  reactor_->close_writes();
}

void TunnelCall::cancel() {
  if (started_ && !reactor_->done()) context_->TryCancel();
}

api::Status TunnelCall::finish() {
  if (!holds_released_) {
    holds_released_ = true;
    reactor_->release();
  }
  if (reactor_->writing_after_end()) context_->TryCancel();
  if (close_deadline_ && !reactor_->wait_done_until(*close_deadline_)) context_->TryCancel();
  const grpc::Status status = reactor_->wait_done();
  if (status.ok()) return api::Status(api::Code::Ok, {});
  return api::Status::from_grpc(status, to_metadata(context_->GetServerTrailingMetadata()));
}

}  // namespace brenvo_agent::controller::apiclient
