// The real binary keeps a tunnel open to the test server and answers through it;
// resets reach a stub systemctl, the only program on its PATH.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "configdb/config_db.hpp"
#include "proto/messages.hpp"
#include "support/agent_machine.hpp"
#include "support/test_server.hpp"
#include "support/read_file.hpp"

using namespace brenvo_agent;
using namespace brenvo_agent::test_support;
namespace fs = std::filesystem;
namespace v1 = brenvo::agent::v1;

namespace {

// The id set here comes back as response_to_id in the agent's reply. fill chooses which request
// the message carries.
v1::TunnelServerToAgent request(uint64_t id, void (*fill)(v1::TunnelServerToAgent&)) {
  v1::TunnelServerToAgent message;
  message.set_id(id);
  fill(message);
  return message;
}

// A graceful-restart reset. The test shows that the agent runs "systemctl reboot" for it.
void reboot(v1::TunnelServerToAgent& m) { m.mutable_redfish_reset_request()->set_reset_type(v1::RtGracefulRestart); }

}  // namespace

TEST(TunnelProcess, TheAgentAnswersThroughItsTunnelAndRebootsThroughSystemctl) {
  BRENVO_SKIP_WITHOUT_NAMESPACES();
  TestServer server;
  v1::StartupResponse startup;
  startup.set_config_id("cfg-1");
  server.set_reply("Startup", Reply::of(startup));
  AgentMachine machine;
  const auto log = machine.bin() / "calls.log";
  // The stub appends its own arguments to calls.log, one line per run.
  machine.add_stub("systemctl", "echo \"systemctl $*\" >> '" + log.string() + "'\n");
  // The stub's folder is the whole PATH, so systemctl resolves only to the stub.
  machine.set_path(machine.bin().string());
  {
    // The block ends the test's handle on the database before the agent opens it.
    auto db = configdb::ConfigDb::open((machine.var_lib_brenvo() / "agent-config.db").string());
    ASSERT_TRUE(db.has_value());
    v1::Config config;
    config.set_id("cfg-1");
    config.set_agent_id("agent-7");
    ASSERT_TRUE((*db)->store_desired_config(config).has_value());
    ASSERT_TRUE((*db)->store_current_config_id("cfg-1").has_value());
  }

  // Startup answers with the current id, so start-up fetches nothing and goes on to open the
  // tunnel.
  auto agent = machine.start({"--systemd"}, {{"API_URL", server.url()}, {"API_KEY", "key"}});
  auto stream = server.wait_for_tunnel();
  ASSERT_TRUE(stream) << agent->stderr_so_far();
  ASSERT_TRUE(stream->wait_for_messages(1));
  // The agent sends this first message on its own when the tunnel opens. It is compared byte for
  // byte and ends with the stored agent id.
  EXPECT_EQ(stream->received()[0], std::string("\x32\x09\x0A\x07", 4) + "agent-7");

  stream->send(request(7, [](v1::TunnelServerToAgent& m) { m.mutable_noop_request(); }));
  ASSERT_TRUE(stream->wait_for_messages(2));
  EXPECT_EQ(stream->received()[1], std::string("\x08\x01\x10\x07\x22\x00", 6));

  // Both requests are sent without waiting. Their replies are expected at positions 2 and 3, in
  // order.
  stream->send(request(8, [](v1::TunnelServerToAgent& m) { m.mutable_i2c_find_busses_request(); }));
  stream->send(request(9, reboot));
  // Each reset waits for the systemctl it spawns: on a timeout the agent's
  // children tell whether that child hangs before it reached its program.
  ASSERT_TRUE(stream->wait_for_messages(4)) << "children:\n" << agent->children() << agent->stderr_so_far();
  // The stub is replaced so that the next reset fails. It writes "boom" to stderr and exits 1.
  machine.add_stub("systemctl", "echo boom >&2\nexit 1\n");
  stream->send(request(10, reboot));
  ASSERT_TRUE(stream->wait_for_messages(5)) << "children:\n" << agent->children() << agent->stderr_so_far();

  ASSERT_TRUE(agent->signal(SIGTERM));
  auto result = agent->wait();
  EXPECT_EQ(result.exit_status, 0) << result.err;

  const auto replies = stream->received_as<v1::TunnelAgentToServer>();
  // The i2c request gets an error reply rather than a result.
  EXPECT_EQ(replies[2].error().code(), 12);
  EXPECT_EQ(replies[2].error().message(), "NIY");
  EXPECT_TRUE(replies[3].has_redfish_reset_response());
  EXPECT_EQ(replies[3].response_to_id(), 9u);
  // Only one line is logged: the failing stub replaced the logging one, so the second reset writes
  // nothing here.
  EXPECT_EQ(test_support::read_file(log), "systemctl reboot\n");
  EXPECT_EQ(replies[4].error().code(), 13);
  // The failing child's stderr text becomes the message of the error reply.
  EXPECT_EQ(replies[4].error().message(), "boom");
  EXPECT_NE(result.err.find("[INFO] [controller::apiclient::handle_redfish_reset_request] Rebooting..."),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("[ERROR] [controller::apiclient::handle_redfish_reset_request] Error on reboot attempt: boom\n"),
            std::string::npos)
      << result.err;
}
