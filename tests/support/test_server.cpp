#include "support/test_server.hpp"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include <set>
#include <thread>

// c-ares 1.18 (under gRPC's DNS resolver) leaks its answer for "localhost", the
// name a TLS test server's certificate carries. Not ours to fix; every test that
// links the test server ignores exactly that library's leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\n"; }

namespace brenvo_agent::test_support {
namespace {

// method_of strips this prefix, so calls are recorded and scripted by bare names such as "Tunnel";
// a path outside the service is kept whole.
constexpr std::string_view kServicePrefix = "/brenvo.agent.v1.Agent/";

// Joins the buffer's slices in order; a buffer that cannot be dumped gives empty text.
std::string to_string(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// Copies each string_ref key and value; a multimap keeps keys that repeat.
std::multimap<std::string, std::string> client_metadata(const grpc::GenericCallbackServerContext& context) {
  std::multimap<std::string, std::string> out;
  for (const auto& [key, value] : context.client_metadata()) {
    out.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return out;
}

}  // namespace

// Reactors hold their own shared_ptr to this, so it stays alive as long as any call is still
// running.
struct TestServer::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // std::less<> lets holds and reply_for look up a string_view without building a string.
  std::map<std::string, Reply, std::less<>> replies;
  std::map<std::string, TestServer::ReplyHook, std::less<>> hooks;
  std::set<std::string, std::less<>> held;
  std::vector<RecordedCall> calls;
  std::vector<std::shared_ptr<TunnelStream>> tunnels;
  bool tunnel_headers_at_open = true;

  // The notify wakes wait_for_calls and wait_for_tunnel; a tunnel is stored in the same locked
  // step as its call, so the two lists never disagree.
  void record(RecordedCall call, std::shared_ptr<TunnelStream> tunnel = nullptr) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    if (tunnel) tunnels.push_back(std::move(tunnel));
    changed.notify_all();
  }
  bool holds(std::string_view method) const {
    std::lock_guard lock(mutex);
    return held.contains(method);
  }
  std::optional<Reply> reply_for(std::string_view method) const {
    std::lock_guard lock(mutex);
    auto it = replies.find(method);
    if (it == replies.end()) return std::nullopt;
    return it->second;
  }
  // The hook runs outside the lock, so it may look at the server's calls.
  std::optional<Reply> reply_for(const RecordedCall& call) const {
    TestServer::ReplyHook hook;
    {
      std::lock_guard lock(mutex);
      if (auto it = hooks.find(call.method); it != hooks.end()) hook = it->second;
    }
    // A hook set for the method takes precedence over a fixed reply; with neither, the result is
    // nullopt.
    if (hook) return hook(call);
    return reply_for(call.method);
  }
};

// --- unary calls (and scripted Tunnel answers) ---

// Reads the whole request, records it, then writes the scripted reply.
class CallReactor : public grpc::ServerGenericBidiReactor {
 public:
  // Reading starts at once. The call is recorded only when the client half-closes, so
  // call_.messages then holds every request message.
  CallReactor(std::shared_ptr<TestServer::State> state, RecordedCall call)
      : state_(std::move(state)), call_(std::move(call)) {
    StartRead(&in_);
  }
  // Answers without reading the request (used for scripted Tunnel answers).
  CallReactor(std::shared_ptr<TestServer::State> state, RecordedCall call, Reply reply)
      : state_(std::move(state)), call_(std::move(call)), reply_(std::move(reply)) {
    // Recorded at once with no messages, since nothing is read.
    state_->record(call_);
    write_next();
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      call_.messages.push_back(to_string(in_));
      in_.Clear();
      StartRead(&in_);
      return;
    }
    state_->record(call_);
    // A held call gets no reply; only OnCancel ends it.
    if (state_->holds(call_.method)) return hold();
    reply_ = state_->reply_for(call_)
                 .value_or(Reply::failure(grpc::StatusCode::UNIMPLEMENTED, "no reply scripted for " + call_.method));
    write_next();
  }
  // After a failed write no further messages go out, and the call ends as CANCELLED.
  void OnWriteDone(bool ok) override {
    if (!ok) return Finish(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
    write_next();
  }
  // A held call ends once it is cancelled; a call being answered ends through its
  // own failed write instead.
  void OnCancel() override {
    // Both OnCancel and hold check the other's flag under mutex_, so whichever runs second calls
    // Finish, and it is called only once.
    std::unique_lock lock(mutex_);
    cancelled_ = true;
    if (held_) finish_held(lock);
  }
  void OnDone() override { delete this; }

 private:
  void hold() {
    std::unique_lock lock(mutex_);
    held_ = true;
    if (cancelled_) finish_held(lock);
  }
  // Finish may lead to OnDone deleting this object along with mutex_, so the lock is released
  // first.
  void finish_held(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    Finish(grpc::Status(grpc::StatusCode::CANCELLED, "held call cancelled"));
  }

  // Sends one message per write and the status after the last one: a Reply with two messages
  // writes twice, then calls Finish with its status.
  void write_next() {
    if (next_ < reply_.messages.size()) {
      out_ = to_buffer(reply_.messages[next_++]);
      StartWrite(&out_);
      return;
    }
    Finish(reply_.status);
  }

  std::shared_ptr<TestServer::State> state_;
  RecordedCall call_;
  Reply reply_;
  size_t next_ = 0;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
  std::mutex mutex_;  // guards held_ and cancelled_: OnCancel may run beside OnReadDone
  bool held_ = false;
  bool cancelled_ = false;
};

// --- Tunnel streams ---

class TunnelReactor : public grpc::ServerGenericBidiReactor {
 public:
  // With headers_at_open, initial metadata goes out at once, before any message; otherwise the
  // reactor sends none ahead of its first write or Finish.
  TunnelReactor(std::shared_ptr<TunnelStream> stream, bool headers_at_open) : stream_(std::move(stream)) {
    if (headers_at_open) StartSendInitialMetadata();
    stream_->attach(this);
  }
  void read_next() { StartRead(&in_); }
  void OnReadDone(bool ok) override {
    // A false result means the client half-closed or the call broke; agent_done_ stops any further
    // reads.
    if (!ok) return stream_->on_agent_done();
    stream_->on_received(to_string(in_));
    in_.Clear();
    // The stream decides whether the next read starts now, later or not at all.
    stream_->on_read_done();
  }
  void OnWriteDone(bool ok) override { stream_->on_write_done(ok); }
  void OnCancel() override { stream_->finish(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled")); }
  // on_call_done clears the stream's reactor_ before this is deleted, so later send or finish
  // calls from the test do nothing.
  void OnDone() override {
    stream_->on_call_done();
    delete this;
  }

 private:
  std::shared_ptr<TunnelStream> stream_;
  grpc::ByteBuffer in_;
};

std::vector<std::string> TunnelStream::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

bool TunnelStream::wait_for_messages(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

void TunnelStream::send(const google::protobuf::Message& message) { send_raw(proto::encode(message)); }

// Messages sent after an end was asked for are dropped.
void TunnelStream::send_raw(std::string bytes) {
  std::lock_guard lock(mutex_);
  if (finished_ || finish_wanted_) return;
  outbox_.push_back(std::move(bytes));
  if (!write_in_flight_) start_next_locked();
}

// Queued messages still go out before the status; only the first end asked for is kept.
void TunnelStream::finish(grpc::Status status) {
  std::lock_guard lock(mutex_);
  if (finished_ || finish_wanted_) return;
  finish_wanted_ = std::move(status);
  if (!write_in_flight_) start_next_locked();
}

bool TunnelStream::wait_until_agent_done(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return agent_done_; });
}

void TunnelStream::attach(TunnelReactor* reactor) {
  std::lock_guard lock(mutex_);
  reactor_ = reactor;
  read_next_locked();
}

// With a delay set, the next read is handed to the late reader through read_due_ and not started
// here.
void TunnelStream::on_read_done() {
  std::lock_guard lock(mutex_);
  read_pending_ = false;
  if (read_delay_) {
    read_due_ = std::chrono::steady_clock::now() + *read_delay_;
    due_changed_.notify_all();
    return;
  }
  read_next_locked();
}

// The late reader starts once. A jthread asks it to stop and joins it when the stream is
// destroyed.
void TunnelStream::read_late(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  read_delay_ = delay;
  if (!late_reader_.joinable()) late_reader_ = std::jthread([this](std::stop_token stop) { read_when_due(stop); });
}

// Starts each read once it is due, until the stream goes.
void TunnelStream::read_when_due(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // The stop_token wait returns false once a stop is requested, which ends the loop.
  while (due_changed_.wait(lock, stop, [&] { return read_due_.has_value(); })) {
    const auto due = *read_due_;
    // The predicate is never true, so this sleeps until the due time unless a stop is requested;
    // notifications do not cut it short.
    due_changed_.wait_until(lock, stop, due, [] { return false; });
    if (stop.stop_requested()) return;
    read_due_.reset();
    read_next_locked();
  }
}

void TunnelStream::pause_reading() {
  std::lock_guard lock(mutex_);
  reading_paused_ = true;
}

void TunnelStream::resume_reading() {
  std::lock_guard lock(mutex_);
  reading_paused_ = false;
  read_next_locked();
}

// At most one read is pending at a time. None starts before attach, after the agent is done or the
// call has finished, or while reading is paused.
void TunnelStream::read_next_locked() {
  if (!reactor_ || finished_ || agent_done_ || reading_paused_ || read_pending_) return;
  read_pending_ = true;
  reactor_->read_next();
}

void TunnelStream::on_received(std::string bytes) {
  std::lock_guard lock(mutex_);
  received_.push_back(std::move(bytes));
  changed_.notify_all();
}

void TunnelStream::on_agent_done() {
  std::lock_guard lock(mutex_);
  agent_done_ = true;
  changed_.notify_all();
}

// A failed write drops the rest of the queue and ends the call as CANCELLED, unless an end was
// already asked for.
void TunnelStream::on_write_done(bool ok) {
  std::lock_guard lock(mutex_);
  write_in_flight_ = false;
  if (!ok) {
    outbox_.clear();
    if (!finish_wanted_) finish_wanted_ = grpc::Status(grpc::StatusCode::CANCELLED, "write failed");
  }
  start_next_locked();
}

void TunnelStream::on_call_done() {
  std::lock_guard lock(mutex_);
  reactor_ = nullptr;
  finished_ = true;
  agent_done_ = true;
  changed_.notify_all();
}

// Writes the next queued message, or finishes once the queue is empty and an end
// was asked for. One write at a time, as the reactor requires.
void TunnelStream::start_next_locked() {
  if (!reactor_ || finished_ || write_in_flight_) return;
  if (!outbox_.empty()) {
    writing_ = to_buffer(outbox_.front());
    // The queue is first in, first out.
    outbox_.erase(outbox_.begin());
    write_in_flight_ = true;
    reactor_->StartWrite(&writing_);
    return;
  }
  // finished_ is set before Finish, so no later send, finish or write starts another.
  if (finish_wanted_) {
    finished_ = true;
    reactor_->Finish(*finish_wanted_);
  }
}

// --- the service ---

class AgentService : public grpc::CallbackGenericService {
 public:
  explicit AgentService(std::shared_ptr<TestServer::State> state) : state_(std::move(state)) {}

  // A Tunnel with a scripted reply is answered as a plain call without reading. Any other Tunnel
  // becomes a stream, recorded only after its reactor has attached and started reading, so the
  // stream a test gets back is already live.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    RecordedCall call{method_of(context->method()), {}, client_metadata(*context)};
    if (call.method != "Tunnel") return new CallReactor(state_, std::move(call));
    if (auto reply = state_->reply_for(call.method)) return new CallReactor(state_, std::move(call), *reply);
    auto stream = std::make_shared<TunnelStream>(call.metadata);
    bool headers_at_open = false;
    {
      std::lock_guard lock(state_->mutex);
      headers_at_open = state_->tunnel_headers_at_open;
    }
    auto* reactor = new TunnelReactor(stream, headers_at_open);
    state_->record(std::move(call), std::move(stream));
    return reactor;
  }

 private:
  static std::string method_of(const std::string& path) {
    return path.starts_with(kServicePrefix) ? path.substr(kServicePrefix.size()) : path;
  }
  std::shared_ptr<TestServer::State> state_;
};

// --- RecordedCall and Reply ---

std::optional<std::string> RecordedCall::metadata_value(const std::string& key) const {
  auto it = metadata.find(key);
  if (it == metadata.end()) return std::nullopt;
  return it->second;
}

// One encoded message, then OK.
Reply Reply::of(const google::protobuf::Message& message) { return Reply{{proto::encode(message)}, grpc::Status::OK}; }

Reply Reply::failure(grpc::StatusCode code, std::string message, std::string details) {
  return Reply{{}, grpc::Status(code, std::move(message), std::move(details))};
}

Reply Reply::raw(std::vector<std::string> messages, grpc::Status status) {
  return Reply{std::move(messages), std::move(status)};
}

// --- TestServer ---

TestServer::TestServer() { start(std::nullopt, 0); }
TestServer::TestServer(TlsIdentity tls) { start(std::move(tls), 0); }
TestServer::TestServer(int port) { start(std::nullopt, port); }

// State and service are built fresh for each server. Port 0 lets the system pick one and is tried
// once; a fixed port is retried every 50 ms until kPortRetakeWait runs out. A failure is reported
// with ADD_FAILURE, not thrown, so server_ may be null afterwards.
void TestServer::start(std::optional<TlsIdentity> tls, int port) {
  state_ = std::make_shared<State>();
  service_ = std::make_unique<AgentService>(state_);
  tls_ = tls.has_value();
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (tls) {
    grpc::SslServerCredentialsOptions options;
    options.pem_key_cert_pairs.push_back({tls->private_key_pem, tls->certificate_chain_pem});
    credentials = grpc::SslServerCredentials(options);
  }
  // A port just freed (a server coming back after an outage) may be held for a
  // while by another socket, such as a client's ephemeral end; keep trying.
  const auto give_up = std::chrono::steady_clock::now() + kPortRetakeWait;
  while (!listen(credentials, port) && port != 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!server_ || port_ == 0) ADD_FAILURE() << "the test server did not start on port " << port;
}

// The builder writes the bound port into port_; 0 means binding failed even if a server was built.
bool TestServer::listen(const std::shared_ptr<grpc::ServerCredentials>& credentials, int port) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), credentials, &port_);
  builder.RegisterCallbackGenericService(service_.get());
  server_ = builder.BuildAndStart();
  return server_ && port_ != 0;
}

TestServer::~TestServer() {
  if (server_) {
    // A deadline of now cancels unfinished calls at once, held ones included through OnCancel, so
    // Wait does not hang on them.
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
  }
}

std::string TestServer::url() const {
  // With TLS the host is "localhost", the name the certificate carries, as the leak note above
  // says.
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

void TestServer::set_reply(std::string_view method, Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->replies.insert_or_assign(std::string(method), std::move(reply));
}

void TestServer::set_reply_hook(std::string_view method, ReplyHook reply) {
  std::lock_guard lock(state_->mutex);
  state_->hooks.insert_or_assign(std::string(method), std::move(reply));
}

void TestServer::clear_reply(std::string_view method) {
  std::lock_guard lock(state_->mutex);
  if (auto it = state_->replies.find(method); it != state_->replies.end()) state_->replies.erase(it);
}

void TestServer::hold_calls(std::string_view method) {
  std::lock_guard lock(state_->mutex);
  state_->held.emplace(method);
}

void TestServer::release_calls(std::string_view method) {
  std::lock_guard lock(state_->mutex);
  if (auto it = state_->held.find(method); it != state_->held.end()) state_->held.erase(it);
}

void TestServer::send_tunnel_headers_at_open(bool send) {
  std::lock_guard lock(state_->mutex);
  state_->tunnel_headers_at_open = send;
}

std::vector<RecordedCall> TestServer::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

// Filters a copy taken under the lock, so the lock is not held while building the result.
std::vector<RecordedCall> TestServer::calls(std::string_view method) const {
  std::vector<RecordedCall> out;
  for (auto& call : calls()) {
    if (call.method == method) out.push_back(std::move(call));
  }
  return out;
}

bool TestServer::wait_for_calls(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->calls.size() >= count; });
}

// count is 1-based: wait_for_tunnel(2, ...) gives the second tunnel opened, or nullptr if it did
// not open in time.
std::shared_ptr<TunnelStream> TestServer::wait_for_tunnel(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, timeout, [&] { return state_->tunnels.size() >= count; })) return nullptr;
  return state_->tunnels[count - 1];
}

}  // namespace brenvo_agent::test_support
