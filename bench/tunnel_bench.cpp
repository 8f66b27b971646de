// Round trip of one no-op request through the agent's tunnel task, against a bare
// gRPC client that echoes each message on a Tunnel stream of its own; both talk to
// the same test server on loopback. Prints the median and the 99th percentile of
// each and their ratio (the agent's median should stay within 1.5 times the
// echo's).
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "api/channel.hpp"
#include "controller/apiclient/run_tunnel.hpp"
#include "api/test_settings.hpp"
#include "controller/hardware/bitscope/bitscope_metrics.hpp"
#include "log/log.hpp"
#include "platform/agent_env.hpp"
#include "proto/codec.hpp"
#include "proto/service.hpp"
#include "support/config_store.hpp"
#include "support/test_server.hpp"

namespace {

using namespace brenvo_agent;
using namespace brenvo_agent::controller::apiclient;
using namespace brenvo_agent::api;
namespace v1 = ::brenvo::agent::v1;
using Clock = std::chrono::steady_clock;

// Rounds sent first on each stream and left out of the samples, so set-up and first-use costs stay
// out of the figures.
constexpr int kWarmUp = 200;
// Timed rounds per stream; main requires exactly this many samples from each, so any unanswered
// request makes the program return 1.
constexpr int kRounds = 5000;

struct Figures {
  double median_us;
  double p99_us;
};

// Sorts its own copy and needs at least one sample, which main ensures by checking the counts
// first. With 5000 samples the median is element 2500 and the 99th percentile element 4950.
Figures figures(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// Sends no-ops on `stream` one at a time and times each until its answer arrives.
std::vector<double> round_trips(test_support::TunnelStream& stream) {
  v1::TunnelServerToAgent noop;
  noop.mutable_noop_request();
  std::vector<double> samples;
  // Starts from the messages already received, such as the peer's opening one, so each round waits
  // for exactly one more.
  size_t expected = stream.received().size();
  for (int i = 0; i < kWarmUp + kRounds; ++i) {
    noop.set_id(static_cast<uint64_t>(i + 1));
    const auto start = Clock::now();
    stream.send(noop);
    // Only one request is in flight at a time, so each sample is one full round trip. On a timeout
    // the samples so far are returned and main's count check fails.
    if (!stream.wait_for_messages(++expected)) {
      std::fprintf(stderr, "no answer to request %d\n", i + 1);
      return samples;
    }
    if (i >= kWarmUp) samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return samples;
}

// A bare client of one Tunnel call that answers every message with a no-op reply.
class EchoClient {
 public:
  // Starts the call, waits for it to begin and writes the opening message before the echo thread
  // exists. This way the completion queue has one user and one pending operation at a time, each
  // tagged with this.
  explicit EchoClient(const AgentClient& client) : stub_(client.channel()) {
    (void)client.authorize(context_);
    call_ = stub_.PrepareCall(&context_, proto::method_path(proto::method::Tunnel), &queue_);
    call_->StartCall(this);
    wait();
    v1::TunnelAgentToServer hello;
    hello.mutable_set_agent_id_request()->set_agent_id("echo");
    write(hello);
    thread_ = std::jthread([this] { echo(); });
  }
  // TryCancel makes the thread's pending Read complete as failed, so echo returns and the join
  // ends. Finish is then awaited and the queue is shut down and drained, which gRPC requires
  // before a CompletionQueue is destroyed.
  ~EchoClient() {
    context_.TryCancel();
    thread_.join();
    grpc::Status status;
    call_->Finish(&status, this);
    wait();
    queue_.Shutdown();
    void* tag;
    bool ok;
    while (queue_.Next(&tag, &ok)) {
    }
  }

 private:
  void echo() {
    // Reply ids count up from 1 on their own; response_to_id carries the request's id, or 0 when
    // the message fails to decode.
    for (uint64_t id = 1;; ++id) {
      grpc::ByteBuffer buffer;
      call_->Read(&buffer, this);
      if (!wait()) return;
      std::vector<grpc::Slice> slices;
      std::string bytes;
      // A received message may span several slices; they are joined into one string before
      // decoding.
      if (buffer.Dump(&slices).ok()) {
        for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
      }
      auto request = proto::decode_as<v1::TunnelServerToAgent>(bytes);
      v1::TunnelAgentToServer reply;
      reply.set_id(id);
      reply.set_response_to_id(request ? request->id() : 0);
      reply.mutable_noop_response();
      if (!write(reply)) return;
    }
  }
  bool write(const google::protobuf::Message& message) {
    grpc::Slice slice(proto::encode(message));
    grpc::ByteBuffer buffer(&slice, 1);
    call_->Write(buffer, this);
    return wait();
  }
  // False when the queue is shut down or the operation failed, such as a Read after cancellation
  // or at the stream's end.
  bool wait() {
    void* tag;
    bool ok = false;
    return queue_.Next(&tag, &ok) && ok;
  }

  grpc::ClientContext context_;
  grpc::CompletionQueue queue_;
  grpc::GenericStub stub_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  std::jthread thread_;
};

void report(const char* name, const Figures& f) {
  std::printf("%-14s median %8.1f us   p99 %8.1f us\n", name, f.median_us, f.p99_us);
}

}  // namespace

int main() {
  log::init(log::Level::Info, false);
  test_support::TestServer server;
  TestSettings settings;
  settings.set_url(server.url());
  settings.set_key("bench-key");
  test_support::ConfigStore store;
  v1::Config config;
  config.set_id("config-1");
  config.set_agent_id("agent-bench");
  store.make_current(config);
  auto channel = new_channel(settings.source(), false);
  if (!channel) {
    std::fprintf(stderr, "%s\n", channel.error().text.c_str());
    return 1;
  }
  platform::AgentEnv env;
  env.settings = settings.source();
  // Only no-op requests are sent: the blade controller is never opened.
  metrics::Registry bitscope_gauges;
  auto bitscope = controller::hardware::bitscope::BitScopeMetrics::create(env, store.shared(), bitscope_gauges);
  const TunnelParts parts{new_agent_client(*channel, settings.source(), env.periods.api_call), store.shared(), *bitscope,
                          std::make_shared<metrics::Registry>()};

  std::vector<double> echo_samples;
  {
    // The echo client's stream is the server's first tunnel, and waiting for its opening message
    // keeps that message out of the rounds. The block ends the echo call before the agent starts,
    // so the two never overlap.
    EchoClient echo(parts.client);
    auto stream = server.wait_for_tunnel(1);
    if (!stream || !stream->wait_for_messages(1)) return 1;
    echo_samples = round_trips(*stream);
  }
  std::vector<double> agent_samples;
  {
    // Leaving the block, even by the early return, requests stop through the jthread's stop_token
    // and joins, so the agent task has ended before the figures are taken.
    std::jthread agent([&](std::stop_token stop) { run_agent_client(env, parts, stop); });
    auto stream = server.wait_for_tunnel(2);
    if (!stream || !stream->wait_for_messages(1)) return 1;
    agent_samples = round_trips(*stream);
  }
  if (echo_samples.size() != kRounds || agent_samples.size() != kRounds) return 1;
  const auto echo = figures(echo_samples);
  const auto agent = figures(agent_samples);
  report("bare echo", echo);
  report("agent tunnel", agent);
  std::printf("agent median / echo median: %.2f\n", agent.median_us / echo.median_us);
  return 0;
}
