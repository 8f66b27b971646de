// A TunnelCall whose writes cannot leave: a sender waiting for room in the full
// outbound queue is woken, and fails, when the call ends; a message still queued
// when the server ends its side counts as not written.
#include "controller/apiclient/tunnel.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

}  // namespace
}  // namespace brenvo_agent::controller::apiclient
