#pragma once
// One Tunnel call: a bidirectional stream of raw messages over gRPC's callback API.
// The library's callbacks only record what happened and start the next queued
// write or read, so they never block and never run a handler. A read is always
// pending while the stream is open: inbound messages are read ahead into a
// bounded buffer, and one that would take it past its bound is refused at once
// instead of kept, so that the end of the stream and its errors are seen while
// the task still handles an earlier message.
#include <grpcpp/client_context.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/agent_client.hpp"
#include "api/status.hpp"
#include "runtime/queue.hpp"

namespace brenvo_agent::controller::apiclient {

inline constexpr size_t kTunnelQueueCapacity = 16;
// How much inbound messages read ahead of the task may hold in all, each counted
// larger by what its keeping costs, so that a flood of empty messages is bounded too.
// A message is always kept when no other is: gRPC's receive limit bounds it alone.
inline constexpr size_t kTunnelReadAheadBytes = size_t{4} << 20;
inline constexpr size_t kTunnelKeepingBytes = 64;
// How long a call whose side this agent closed waits for the server to end it
// before it is cancelled.
inline constexpr std::chrono::milliseconds kTunnelCloseGrace{1000};

class TunnelReactor;

class TunnelCall {
 public:
  // Makes the answer to a request refused because it would take the read-ahead
  // past its bound: the encoded reply that carries `refusal`, or nothing when the
  // request cannot be answered. It runs on the library's thread and must not block.
  using Refuse = std::function<std::optional<std::string>(const std::string& request, const api::Status& refusal)>;

  // Without `refuse`, a refused request is dropped unanswered.
  explicit TunnelCall(Refuse refuse = {});
  // Cancels the call when it is still open and waits for its end.
  ~TunnelCall();
  TunnelCall(const TunnelCall&) = delete;
  TunnelCall& operator=(const TunnelCall&) = delete;

  // Queues `bytes` as the next outbound message, waiting while 16 are queued.
  // False once the stream has ended (or ends while waiting).
  bool send(std::string bytes);
  // Waits until every message queued so far has been written to the call. False
  // when the stream ended first: what was still queued or being written is
  // dropped and never reaches the server. Only after `start`.
  bool wait_written();

  // Authorizes and starts the call on `client`'s channel. Messages queued before
  // are written at once, without waiting for the server's headers. Fails with the
  // authorization's status; nothing is sent then.
  std::expected<void, api::Status> start(const api::AgentClient& client);

  // Waits for the server's headers. Without them (also a trailers-only answer)
  // the call has ended, and this is its final status.
  std::expected<void, api::Status> wait_open();

  // What a read gives while the call lasts.
  struct Received {
    std::optional<std::string> message;  // nothing: the server ended the stream with OK, or `failure`
    // Something failed on the library's thread (taking a message off the call,
    // out of memory say, or the end listener): what failed, as a receive that
    // failed. The call goes on.
    std::optional<api::Status> failure;
  };
  // Waits for the next inbound message: nothing when the server ended the stream
  // with OK, its final status when the call ended otherwise. Messages that came
  // before the end, or before a failure, are given first.
  std::expected<Received, api::Status> read();

  // Runs `listener` once the stream has ended: the server ended its side (with or
  // without a status), the call failed, or a write was refused; at once when it
  // already has. It runs on the thread that sees the end and must not block; what it
  // throws on the library's thread is told by `read`, and what it throws when run at
  // once reaches the caller of `on_end`. An empty function removes the listener.
  void on_end(std::function<void()> listener);
  // Whether the stream has ended, as `on_end` tells.
  bool ended() const;

  // Ends this side of the stream once the write under way is done: the server
  // reads every message written before the end, then sees the end and ends the
  // call. Nothing is written after it. Reads go on; one that would wait past
  // kTunnelCloseGrace from now cancels the call instead, so the stream ends
  // within that time even when the server does not end it. Unlike a cancel, it
  // drops nothing this side has written.
  void close();

  // Asks the library to end the call; safe from any thread. What is still on
  // its way to the server may be dropped.
  void cancel();

 private:
  // Lets the call end and waits for it: its final status.
  api::Status finish();

  std::shared_ptr<runtime::BoundedQueue<std::string>> outbound_;
  std::unique_ptr<grpc::ClientContext> context_;
  std::unique_ptr<TunnelReactor> reactor_;
  uint64_t queued_ = 0;  // messages queued since the call was made
  std::optional<std::chrono::steady_clock::time_point> close_deadline_;  // set by close
  bool started_ = false;
  bool holds_released_ = false;
};

}  // namespace brenvo_agent::controller::apiclient
