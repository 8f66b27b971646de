/*
 * Drives the start-up exchange and the controller start step in process, without the binary.
 * startup_exchange is run against a test server that takes Startup and never answers, a config
 * store with or without a current config, and a log capture that collects what was logged. It
 * returns no value to go on or an exit status to end with. start_controllers is given fake
 * controllers that record their names in a shared vector when started. This shows the order of the
 * start calls and where they stop.
 */
#include "main/startup.hpp"

#include <gtest/gtest.h>

#include "api/channel.hpp"
#include "api/test_settings.hpp"
#include "proto/service.hpp"
#include "support/config_store.hpp"
#include "support/log_capture.hpp"
#include "support/test_server.hpp"

using namespace brenvo_agent;

namespace {

// The name is recorded before failing, so the vector includes the controller that failed. The
// vector is held by reference and must outlive the controller.
class FakeController : public controller::Controller {
 public:
  FakeController(std::vector<std::string>& started, std::string name, bool fails)
      : started_(started), name_(std::move(name)), fails_(fails) {}
  std::expected<void, util::BoxedError> start() override {
    started_.push_back(name_);
    if (fails_) return std::unexpected(util::BoxedError::from_text("no device"));
    return {};
  }

 private:
  std::vector<std::string>& started_;
  std::string name_;
  bool fails_;
};

// A machine that names itself and has no network interfaces.
platform::SystemInfo quiet_machine() {
  // The first callback returns "pi", the second an empty list, and the last two return no value.
  return platform::SystemInfo{
      [] { return std::expected<std::string, util::IoError>("pi"); },
      [] { return std::expected<std::vector<platform::LinkAddress>, util::IoError>(); },
      [](const platform::MacAddress&) { return std::expected<std::optional<std::string>, util::IoError>(); },
      [] { return std::optional<std::string>(); },
  };
}

}  // namespace

// A server that accepts Startup and never answers: the call gives up at its
// deadline, and start-up goes on as after any failed Startup.
TEST(StartupExchange, AnUnansweredStartupEndsAtTheDeadlineAndFallsBackToTheStoredConfiguration) {
  // With a stored config, start-up goes on (no status) after an Info line. Without one, it ends
  // with kExitNoConnectivity after an Error line.
  struct Case {
    bool stored;
    std::optional<int> status;
    log::Level level;
    std::string line;
  } cases[] = {
      {true, std::nullopt, log::Level::Info,
       "Allowing startup without connectivity because agent has an initial configuration"},
      {false, kExitNoConnectivity, log::Level::Error,
       "Agent terminating because it has no connectivity and no initial configuration"},
  };
  for (const auto& [stored, status, level, line] : cases) {
    SCOPED_TRACE(line);
    test_support::TestServer server;
    // The server accepts Startup calls but does not answer them.
    server.hold_calls(proto::method::Startup);
    api::TestSettings settings;
    settings.set_url(server.url());
    settings.set_key("key-1");
    test_support::ConfigStore store;
    if (stored) {
      brenvo::agent::v1::Config config;
      config.set_id("config-1");
      store.make_current(config);
    }
    test_support::LogCapture capture;
    auto channel = api::new_channel(settings.source(), true);
    ASSERT_TRUE(channel);
    // Connected first, so that the short deadline covers the call alone.
    ASSERT_TRUE((*channel)->WaitForConnected(std::chrono::system_clock::now() + test_support::kServerWait));
    // The 200 ms deadline is the only thing that ends the held Startup call.
    const auto client = api::new_agent_client(*channel, settings.source(), std::chrono::milliseconds(200));

    EXPECT_EQ(startup_exchange(store.db(), client, quiet_machine()), status);
    const auto errors = capture.messages(log::Level::Error);
    ASSERT_FALSE(errors.empty());
    // The first error must be the failed Startup, ended by its deadline.
    EXPECT_TRUE(errors[0].starts_with("Failed upgrading connection to gRPC: ")) << errors[0];
    EXPECT_NE(errors[0].find("DeadlineExceeded"), std::string::npos) << errors[0];
    EXPECT_TRUE(capture.contains(level, line));
    // The server may take the call up only after the agent has given up on it.
    ASSERT_TRUE(server.wait_for_calls(1));
    EXPECT_EQ(server.calls(proto::method::Startup).size(), 1u);
    // The Startup never got an answer, so no config id was known and nothing was fetched.
    EXPECT_TRUE(server.calls(proto::method::GetConfig).empty());
  }
}

TEST(StartControllers, FirstFailureStopsTheRestWithStatusThirteen) {
  test_support::LogCapture capture;
  std::vector<std::string> started;
  std::vector<std::shared_ptr<controller::Controller>> controllers{
      std::make_shared<FakeController>(started, "ActionController", false),
      std::make_shared<FakeController>(started, "ApiClientController", false),
      std::make_shared<FakeController>(started, "Argon40Controller", true),
      std::make_shared<FakeController>(started, "BitScopeController", false),
  };
  // Controllers start in order. The third fails, so the fourth is never started and the call
  // returns kExitControllerStart.
  EXPECT_EQ(start_controllers(controllers), kExitControllerStart);
  EXPECT_EQ(started, (std::vector<std::string>{"ActionController", "ApiClientController", "Argon40Controller"}));
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed starting controller: \"no device\""));

  started.clear();
  // Removing the failing one (index 2) lets all three remaining controllers start, and the call
  // returns no status.
  controllers.erase(controllers.begin() + 2);
  EXPECT_EQ(start_controllers(controllers), std::nullopt);
  EXPECT_EQ(started.size(), 3u);
}
