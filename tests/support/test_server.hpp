#pragma once
// A real gRPC server on 127.0.0.1 that plays the API server in tests. Every call
// of brenvo.agent.v1.Agent is recorded with its messages and metadata; unary
// calls get the reply the test scripted for their method (Unimplemented when
// none); Tunnel calls become streams the test drives. Optionally TLS.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proto/codec.hpp"

namespace brenvo_agent::test_support {

// Bounds of positive waits only: they matter when a test fails, so they are set
// for a slow emulated or loaded machine rather than for a quick failure.
inline constexpr std::chrono::milliseconds kServerWait{60'000};
inline constexpr std::chrono::milliseconds kPortRetakeWait{30'000};

// Decodes with the agent's codec; a failure fails the current test.
template <typename T>
T decode_or_fail(std::string_view bytes) {
  auto decoded = proto::decode_as<T>(bytes);
  if (!decoded) {
    ADD_FAILURE() << decoded.error().to_string();
    return T{};
  }
  return *decoded;
}

struct RecordedCall {
  std::string method;                 // "Startup", "Tunnel", ...
  std::vector<std::string> messages;  // every request message, raw (unary calls)
  std::multimap<std::string, std::string> metadata;  // all client metadata

  // The first value of `key`, if any.
  std::optional<std::string> metadata_value(const std::string& key) const;
  template <typename T>
  T message(size_t index = 0) const {
    if (index >= messages.size()) {
      ADD_FAILURE() << method << " carried " << messages.size() << " messages";
      return T{};
    }
    return decode_or_fail<T>(messages[index]);
  }
};

// What a unary method answers: its messages in order, then its status.
struct Reply {
  std::vector<std::string> messages;
  grpc::Status status = grpc::Status::OK;

  static Reply of(const google::protobuf::Message& message);
  static Reply failure(grpc::StatusCode code, std::string message, std::string details = {});
  static Reply raw(std::vector<std::string> messages, grpc::Status status = grpc::Status::OK);
};

class TunnelReactor;

// One open Tunnel call, seen from the server.
class TunnelStream {
 public:
  // Raw messages the agent has sent so far.
  std::vector<std::string> received() const;
  template <typename T>
  std::vector<T> received_as() const {
    std::vector<T> out;
    for (const auto& bytes : received()) out.push_back(decode_or_fail<T>(bytes));
    return out;
  }
  bool wait_for_messages(size_t count, std::chrono::milliseconds timeout = kServerWait) const;
  const std::multimap<std::string, std::string>& metadata() const { return metadata_; }

  void send(const google::protobuf::Message& message);
  void send_raw(std::string bytes);
  // Ends the server's side with `status` once every message sent is written.
  void finish(grpc::Status status = grpc::Status::OK);
  // The agent closed its side or the call ended.
  bool wait_until_agent_done(std::chrono::milliseconds timeout = kServerWait) const;
  // Stops taking the agent's messages off the stream (a read already started
  // still completes), so HTTP/2 flow control holds the agent's writes back; and
  // takes them again.
  void pause_reading();
  void resume_reading();
  // Takes each later message off the stream only `delay` after the one before it
  // (a read already started still completes at once), as a slow server does: what
  // the agent wrote meanwhile is still on its way, and lost if the call is cancelled.
  void read_late(std::chrono::milliseconds delay);

  // Used by the server's reactor.
  explicit TunnelStream(std::multimap<std::string, std::string> metadata) : metadata_(std::move(metadata)) {}
  void attach(TunnelReactor* reactor);
  void on_read_done();
  void on_received(std::string bytes);
  void on_agent_done();
  void on_write_done(bool ok);
  void on_call_done();

 private:
  void start_next_locked();
  void read_next_locked();
  void read_when_due(std::stop_token stop);

  const std::multimap<std::string, std::string> metadata_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  TunnelReactor* reactor_ = nullptr;
  std::vector<std::string> received_;
  std::vector<std::string> outbox_;
  grpc::ByteBuffer writing_;  // the message being written, alive until its write is done
  bool write_in_flight_ = false;
  std::optional<grpc::Status> finish_wanted_;
  bool finished_ = false;
  bool agent_done_ = false;
  bool reading_paused_ = false;
  bool read_pending_ = false;
  std::optional<std::chrono::milliseconds> read_delay_;        // set by read_late
  std::optional<std::chrono::steady_clock::time_point> read_due_;  // when the next late read starts
  std::condition_variable_any due_changed_;
  std::jthread late_reader_;  // last: stopped before what it uses goes
};

class TestServer {
 public:
  struct TlsIdentity {
    std::string private_key_pem;
    std::string certificate_chain_pem;
  };

  TestServer();
  explicit TestServer(TlsIdentity tls);
  // Plain HTTP/2 on a given port, as a server that comes back after an outage
  // where the agent's channel already points.
  explicit TestServer(int port);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", or "https://localhost:<port>" with TLS.
  std::string url() const;

  // Scripts the answer of `method` ("Startup", ...) for every later call. A reply
  // scripted for "Tunnel" makes Tunnel calls end at once with it.
  void set_reply(std::string_view method, Reply reply);
  void clear_reply(std::string_view method);
  // Answers each later call of `method` with what `reply` gives for that call
  // (e.g. a file's contents by the id it asks for); wins over set_reply. Runs on
  // the server's threads.
  using ReplyHook = std::function<Reply(const RecordedCall& call)>;
  void set_reply_hook(std::string_view method, ReplyHook reply);
  // Takes each later call of `method` and never answers it, as a server that
  // accepted the call and went silent: the call ends only when the agent gives
  // up on it (or the server shuts down). Wins over set_reply and hooks.
  void hold_calls(std::string_view method);
  // Answers later calls of `method` again; calls already held stay held.
  void release_calls(std::string_view method);
  // Whether a Tunnel call gets the server's headers as soon as it opens (the
  // default) or only with the first message the test sends.
  void send_tunnel_headers_at_open(bool send);

  // Every call received, in order of arrival (a unary call once its request is
  // complete, a Tunnel call when it opens).
  std::vector<RecordedCall> calls() const;
  std::vector<RecordedCall> calls(std::string_view method) const;
  bool wait_for_calls(size_t count, std::chrono::milliseconds timeout = kServerWait) const;

  // The `count`-th Tunnel stream opened (1-based), once it is open; null on time-out.
  std::shared_ptr<TunnelStream> wait_for_tunnel(size_t count = 1, std::chrono::milliseconds timeout = kServerWait) const;

  struct State;

 private:
  void start(std::optional<TlsIdentity> tls, int port);
  bool listen(const std::shared_ptr<grpc::ServerCredentials>& credentials, int port);

  std::shared_ptr<State> state_;
  std::unique_ptr<grpc::CallbackGenericService> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace brenvo_agent::test_support
