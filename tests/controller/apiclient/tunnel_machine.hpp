#pragma once
// The tunnel task against the test server: a configuration database, a manual
// clock, fake power control and a fake I2C bus, all handed in through the
// environment; the task runs on a thread of the test, started with the Lua stack as
// the agent starts it, and is stopped at its end.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "api/channel.hpp"
#include "controller/apiclient/run_tunnel.hpp"
#include "controller/controller.hpp"
#include "controller/lua_task.hpp"
#include "api/test_settings.hpp"
#include "support/bitscope_metrics.hpp"
#include "support/config_store.hpp"
#include "support/fake_i2c_bus.hpp"
#include "support/fake_power.hpp"
#include "support/log_capture.hpp"
#include "support/loop_bound.hpp"
#include "support/manual_clock.hpp"
#include "support/provision_env.hpp"
#include "support/test_server.hpp"

namespace brenvo_agent::controller::apiclient {

namespace v1 = ::brenvo::agent::v1;

class TunnelMachine : public ::testing::Test {
 protected:
  TunnelMachine() : server_(std::make_unique<test_support::TestServer>()) {
    settings_.set_key("tunnel-key");
    settings_.set_url(server_->url());
    env_ = test_support::provision_env(root_);
    env_.settings = settings_.source();
    env_.clock = &clock_;
    env_.power = &power_;
    env_.devices = bus_;
    auto channel = api::new_channel(settings_.source(), true);
    EXPECT_TRUE(channel);
    bitscope_ = test_support::bitscope_metrics(env_, store_.shared());
    parts_.emplace(TunnelParts{api::new_agent_client(*channel, settings_.source(), env_.periods.api_call), store_.shared(),
                               bitscope_, registry_});
  }
  ~TunnelMachine() override { stop(); }

  void make_current(const std::string& agent_id) {
    v1::Config config;
    config.set_id("config-1");
    config.set_agent_id(agent_id);
    *config.add_lambdas() = lambda_;
    store_.make_current(config);
  }
  void start() {
    runner_ = runtime::system_threads()
                  .start([this](std::stop_token stop) { run_agent_client(env_, *parts_, stop); }, kLuaTask)
                  .value();
  }
  void stop() {
    if (!runner_.joinable()) return;
    runner_.request_stop();
    runner_.join();
  }
  // The `count`-th tunnel once the agent's first message arrived on it.
  std::shared_ptr<test_support::TunnelStream> tunnel(size_t count = 1) {
    auto stream = server_->wait_for_tunnel(count);
    EXPECT_TRUE(stream);
    if (stream) {
      EXPECT_TRUE(stream->wait_for_messages(1));
    }
    return stream;
  }
  // Sends `message` and gives the agent's `index`-th message (0 is its first).
  v1::TunnelAgentToServer exchange(test_support::TunnelStream& stream, const v1::TunnelServerToAgent& message,
                                   size_t index) {
    stream.send(message);
    EXPECT_TRUE(stream.wait_for_messages(index + 1));
    auto received = stream.received_as<v1::TunnelAgentToServer>();
    return index < received.size() ? received[index] : v1::TunnelAgentToServer();
  }
  size_t count_logs(log::Level level, const std::string& prefix) const {
    size_t n = 0;
    for (const auto& r : logs_.records()) n += r.level == level && r.message.starts_with(prefix);
    return n;
  }
  // Waits until a record at `level` starts with `prefix`.
  bool wait_for_log(log::Level level, const std::string& prefix, size_t count = 1) {
    test_support::LoopBound bound(100000, std::chrono::seconds(60));
    while (count_logs(level, prefix) < count) {
      if (!bound.next()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Lets the 15 s pause after a closed tunnel pass.
  void pass_pause() {
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(env_.periods.tunnel_reopen);
  }

  test_support::LogCapture logs_{log::Level::Debug};
  test_support::TempDir root_;
  api::TestSettings settings_;
  std::unique_ptr<test_support::TestServer> server_;
  test_support::ConfigStore store_;
  test_support::ManualClock clock_;
  test_support::FakePower power_;
  std::shared_ptr<test_support::FakeI2cBus> bus_ =
      std::make_shared<test_support::FakeI2cBus>((root_.path() / "dev/i2c-1").string());
  std::shared_ptr<::brenvo_agent::metrics::Registry> registry_ = std::make_shared<::brenvo_agent::metrics::Registry>();
  std::shared_ptr<hardware::bitscope::BitScopeMetrics> bitscope_;
  v1::Lambda lambda_;
  platform::AgentEnv env_;
  std::optional<TunnelParts> parts_;
  runtime::Thread runner_;  // last: stopped before anything it uses goes
};

inline v1::TunnelServerToAgent noop(uint64_t id) {
  v1::TunnelServerToAgent message;
  message.set_id(id);
  message.mutable_noop_request();
  return message;
}

}  // namespace brenvo_agent::controller::apiclient
