// A TunnelCall whose writes cannot leave: a sender waiting for room in the full
// outbound queue is woken, and fails, when the call ends; a message still queued
// when the server ends its side counts as not written.
#include "controller/apiclient/tunnel.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "api/channel.hpp"
#include "api/test_settings.hpp"
#include "platform/agent_env.hpp"
#include "support/loop_bound.hpp"
#include "support/test_server.hpp"

namespace brenvo_agent::controller::apiclient {
namespace {

// A TCP port that takes connections into its backlog and never answers them.
class SilentPort {
 public:
  SilentPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~SilentPort() { close(); }
  int port() const { return port_; }
  // Refuses every connection made so far and any later one.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  int port_ = 0;
};

TEST(TunnelCall, ASenderWaitingOnAFullQueueFailsWhenTheCallEnds) {
  SilentPort port;
  api::TestSettings settings;
  settings.set_url("http://127.0.0.1:" + std::to_string(port.port()));
  settings.set_key("k");
  auto channel = api::new_channel(settings.source(), true);
  ASSERT_TRUE(channel);
  const auto client = api::new_agent_client(*channel, settings.source(), platform::Periods{}.api_call);

  TunnelCall call;
  ASSERT_TRUE(call.start(client));
  // Larger than any first flow-control window: the first write cannot complete.
  const std::string large(1 << 20, 'x');
  constexpr size_t kSends = kTunnelQueueCapacity + 2;
  std::atomic<size_t> accepted = 0;
  std::atomic<bool> last_sent = true;
  std::jthread sender([&] {
    for (size_t i = 0; i < kSends; ++i) {
      const bool sent = call.send(large);
      if (i + 1 == kSends) last_sent = sent;
      if (sent) ++accepted;
    }
  });
  // One message in flight and 16 queued: the next send waits.
  test_support::LoopBound bound(100000, std::chrono::seconds(60));
  while (accepted.load() < kSends - 1) {
    ASSERT_TRUE(bound.next());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(accepted.load(), kSends - 1);
  port.close();
  sender.join();
  EXPECT_FALSE(last_sent.load());
  EXPECT_EQ(accepted.load(), kSends - 1);
  EXPECT_FALSE(call.send("after the end"));
}

api::AgentClient client_for(const std::string& url, api::TestSettings& settings) {
  settings.set_url(url);
  settings.set_key("k");
  auto channel = api::new_channel(settings.source(), true);
  EXPECT_TRUE(channel);
  return api::new_agent_client(*channel, settings.source(), platform::Periods{}.api_call);
}

TEST(TunnelCall, AMessageCountsAsWrittenOnlyWhenItLeftBeforeTheEnd) {
  {
    SCOPED_TRACE("a server that takes it");
    test_support::TestServer server;
    api::TestSettings settings;
    TunnelCall call;
    ASSERT_TRUE(call.send("first"));
    ASSERT_TRUE(call.start(client_for(server.url(), settings)));
    EXPECT_TRUE(call.wait_written());
    auto stream = server.wait_for_tunnel();
    ASSERT_TRUE(stream);
    EXPECT_TRUE(stream->wait_for_messages(1));
  }
  {
    SCOPED_TRACE("a call that ends with the message still queued");
    SilentPort port;
    api::TestSettings settings;
    TunnelCall call;
    ASSERT_TRUE(call.send("never leaves"));
    ASSERT_TRUE(call.start(client_for("http://127.0.0.1:" + std::to_string(port.port()), settings)));
    std::atomic<bool> written = true;
    std::jthread waiter([&] { written = call.wait_written(); });
    port.close();
    waiter.join();
    EXPECT_FALSE(written.load());
    EXPECT_TRUE(call.ended());
  }
}

// What an end listener throws on the library's thread.
constexpr std::string_view kListenerFailed = "the listener failed";

// Reads `call` to its end. 0: the first read told what the listener threw, as a
// receive that failed, and the next one the end; 3 and 4 when they did not.
int read_failure_then_end(TunnelCall& call) {
  const auto first = call.read();
  if (!first || !first->failure || first->failure->code != api::Code::Internal ||
      !first->failure->message.ends_with(kListenerFailed)) {
    return 3;
  }
  const auto next = call.read();
  return next && (next->message || next->failure) ? 4 : 0;
}

// 0 when a new call to `server`, its `count`-th, brings its message; 5 otherwise.
int opens_again(test_support::TestServer& server, size_t count) {
  api::TestSettings settings;
  TunnelCall call;
  if (!call.send("again") || !call.start(client_for(server.url(), settings))) return 5;
  auto stream = server.wait_for_tunnel(count);
  return stream && stream->wait_for_messages(1) && stream->received()[0] == "again" ? 0 : 5;
}

// Ends the process with what `work` gives, or with 6 when it has not returned
// within 30 s, far above what a call's end takes even emulated: a call whose end is
// lost is waited for for ever.
[[noreturn]] void exit_with(std::function<int()> work) {
  std::promise<int> result;
  auto done = result.get_future();
  std::thread([&result, work = std::move(work)] { result.set_value(work()); }).detach();
  std::_Exit(done.wait_for(std::chrono::seconds(30)) == std::future_status::ready ? done.get() : 6);
}

// A listener told of the end on the library's thread that throws (runs out of
// memory, say) ends nothing but its stream, whichever callback runs it: the read's
// (the server ends the stream), a refused write's (a write is out when the
// connection goes; the read's end may come first or second) and the call's own.
// The task is told of the failure as of a receive that failed, then of the end,
// and a new call goes through. Each case runs in a process of its own.
// Exit codes: 0 recovered; 2 no call; 3 the failure was not told; 4 no end after
// it; 5 no new call; 6 the call never ended.
TEST(TunnelCall, AListenerThatThrowsEndsOnlyItsStream) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto throwing = [] { throw std::runtime_error(std::string(kListenerFailed)); };
  {
    SCOPED_TRACE("the server ends the stream");
    EXPECT_EXIT(exit_with([&] {
                  test_support::TestServer server;
                  api::TestSettings settings;
                  {
                    TunnelCall call;
                    call.on_end(throwing);
                    if (!call.send("first") || !call.start(client_for(server.url(), settings))) return 2;
                    auto stream = server.wait_for_tunnel();
                    if (!stream || !stream->wait_for_messages(1)) return 2;
                    stream->finish();
                    if (const int read = read_failure_then_end(call)) return read;
                  }
                  return opens_again(server, 2);
                }),
                testing::ExitedWithCode(0), "");
  }
  {
    SCOPED_TRACE("a write is out when the connection goes");
    EXPECT_EXIT(exit_with([&] {
                  {
                    SilentPort port;
                    api::TestSettings settings;
                    TunnelCall call;
                    call.on_end(throwing);
                    // The connection never gets far enough for it to leave.
                    if (!call.send("first") ||
                        !call.start(client_for("http://127.0.0.1:" + std::to_string(port.port()), settings))) {
                      return 2;
                    }
                    port.close();
                    if (const int read = read_failure_then_end(call)) return read;
                  }
                  test_support::TestServer server;
                  return opens_again(server, 1);
                }),
                testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace brenvo_agent::controller::apiclient
