// The real agent on a BitScope blade node: the pseudo-terminal of a fake blade
// controller is its /dev/serial0. Through the tunnel it describes the station, powers
// another station on, and its captures carry the controller's readings.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <thread>

#include "configdb/config_db.hpp"
#include "proto/messages.hpp"
#include "support/agent_machine.hpp"
#include "support/fake_blade_controller.hpp"
#include "support/test_server.hpp"

using namespace brenvo_agent;
using namespace brenvo_agent::test_support;
using namespace std::chrono_literals;
namespace v1 = brenvo::agent::v1;

namespace {

// The chassis type id stored in the config; it makes the agent run as a blade node.
constexpr const char* kBladeChassis = "c0lrpqun8s3m99789sgg";

// Writes cfg-1 into the agent's config store before start, as both the desired and the current
// config. The agent therefore comes up with a one-second capture subscription.
void store_blade_config(const AgentMachine& machine) {
  auto db = configdb::ConfigDb::open((machine.var_lib_brenvo() / "agent-config.db").string());
  ASSERT_TRUE(db);
  v1::Config config;
  config.set_id("cfg-1");
  config.set_agent_id("agent-7");
  config.set_chassis_type_id(kBladeChassis);
  auto& subscription = *config.add_subscriptions();
  subscription.set_id("node");
  subscription.set_capture_interval_ms(1000);
  ASSERT_TRUE((*db)->store_desired_config(config));
  ASSERT_TRUE((*db)->store_current_config_id("cfg-1"));
}

v1::TunnelServerToAgent computer_system_request(uint64_t id) {
  v1::TunnelServerToAgent message;
  message.set_id(id);
  message.mutable_get_redfish_computer_system_request();
  return message;
}

// The station to power on travels as a number inside the OEM JSON, under the vendor key.
v1::TunnelServerToAgent power_on_request(uint64_t id, int station) {
  v1::TunnelServerToAgent message;
  message.set_id(id);
  auto& reset = *message.mutable_redfish_reset_request();
  reset.set_reset_type(v1::RtOn);
  reset.set_oem_json(R"({"bitscope.com":{"station":)" + std::to_string(station) + "}}");
  return message;
}

// The bitscope gauges of one StoreMetrics request, by name.
std::map<std::string, double> bitscope_gauges(const v1::StoreMetricsRequest& request) {
  std::map<std::string, double> gauges;
  for (const auto& family : request.metric_families()) {
    // Only families with the prefix and exactly one metric are kept. A repeated family name
    // overwrites the earlier entry.
    if (family.name().starts_with("node_hwmon_bitscope_") && family.metrics_size() == 1) {
      gauges[family.name()] = family.metrics(0).gauge().value();
    }
  }
  return gauges;
}

// Waits for an upload whose fan speed is the controller's (63).
std::optional<std::map<std::string, double>> wait_for_blade_upload(const TestServer& server) {
  // Polls up to 600 times at 100 ms, about a minute, scanning every StoreMetrics call so far.
  // operator[] yields 0 for a missing gauge, so an upload without the fan speed, or from before
  // the controller's readings arrived, is passed over.
  for (int i = 0; i < 600; ++i) {
    for (const auto& call : server.calls("StoreMetrics")) {
      auto gauges = bitscope_gauges(call.message<v1::StoreMetricsRequest>());
      if (gauges["node_hwmon_bitscope_fanspeed"] == 63) return gauges;
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

}  // namespace

TEST(BladeProcess, AgentDescribesItsStationPowersAnotherAndUploadsTheReadings) {
  BRENVO_SKIP_WITHOUT_NAMESPACES();
  FakeBladeController blade;
  // The fake controller needs termios2 on its pseudo-terminal; without it the test is skipped with
  // the reason given.
  if (auto why = blade.termios2_unavailable()) GTEST_SKIP() << *why;
  TestServer server;
  v1::StartupResponse startup;
  startup.set_config_id("cfg-1");
  server.set_reply("Startup", Reply::of(startup));
  server.set_reply("StoreMetrics", Reply::of(v1::Empty()));
  server.set_reply("StoreRedfishComputerSystem", Reply::of(v1::StoreRedfishComputerSystemResponse()));
  AgentMachine machine;
  // The agent's /dev/serial0 is the fake controller's pseudo-terminal.
  machine.add_device("serial0", blade.path());
  store_blade_config(machine);

  auto agent = machine.start({"--debug"}, {{"API_URL", server.url()}, {"API_KEY", "key"}});
  auto stream = server.wait_for_tunnel();
  ASSERT_TRUE(stream) << agent->stderr_so_far();
  // Requests are sent only after the agent's first tunnel message. Each later wait counts one
  // message more, which is why replies[1] and replies[2] are read as the answers to requests 7 and
  // 8.
  ASSERT_TRUE(stream->wait_for_messages(1));
  stream->send(computer_system_request(7));
  ASSERT_TRUE(stream->wait_for_messages(2)) << agent->stderr_so_far();
  stream->send(power_on_request(8, 6));
  ASSERT_TRUE(stream->wait_for_messages(3)) << agent->stderr_so_far();
  // The gauges are gathered before the stop but asserted only after it. A missing upload therefore
  // still lets the exit status and the tunnel replies be checked.
  auto gauges = wait_for_blade_upload(server);

  ASSERT_TRUE(agent->signal(SIGTERM));
  auto result = agent->wait();
  EXPECT_EQ(result.exit_status, 0) << result.err;

  const auto replies = stream->received_as<v1::TunnelAgentToServer>();
  ASSERT_TRUE(replies[1].has_get_redfish_computer_system_response()) << replies[1].DebugString();
  const auto& system = replies[1].get_redfish_computer_system_response().computer_system();
  // The agent describes its own station, 5, and lists the blade's four stations with one UUID
  // each, in matching order.
  EXPECT_EQ(system.uuid(), "0c9a3b1e-5f2d-4d6a-9e7b-000000000005");
  EXPECT_EQ(system.oem_json(),
            R"({"bitscope.com":{"blade":{"stations":[4,5,6,7],"uuids":[)"
            R"("0c9a3b1e-5f2d-4d6a-9e7b-000000000004","0c9a3b1e-5f2d-4d6a-9e7b-000000000005",)"
            R"("0c9a3b1e-5f2d-4d6a-9e7b-000000000006","0c9a3b1e-5f2d-4d6a-9e7b-000000000007"]},"station":5}})");
  ASSERT_EQ(system.actions_size(), 1);
  EXPECT_EQ(std::vector<std::string>(system.actions(0).allowable_values().begin(),
                                     system.actions(0).allowable_values().end()),
            (std::vector<std::string>{"GracefulRestart", "ForceOff", "On"}));

  EXPECT_TRUE(replies[2].has_redfish_reset_response()) << replies[2].DebugString();
  // The controller must have received the command for station 6, recorded exactly one power
  // request (on, station 6), and seen no two requests overlap.
  EXPECT_NE(blade.received().find("[ 6]{/}"), std::string::npos) << blade.received();
  EXPECT_EQ(blade.power_requests(), (std::vector<FakeBladeController::PowerRequest>{{6, true}}));
  EXPECT_FALSE(blade.overlapped());

  ASSERT_TRUE(gauges) << result.err;
  EXPECT_EQ((*gauges)["node_hwmon_bitscope_powerstate"], 1);
  EXPECT_EQ((*gauges)["node_hwmon_bitscope_status"], 0);
  // Meter values derived from the controller's readings are compared with EXPECT_DOUBLE_EQ. States
  // and counts are compared exactly.
  EXPECT_DOUBLE_EQ((*gauges)["node_hwmon_bitscope_meter_ground"], 0.256);
  EXPECT_DOUBLE_EQ((*gauges)["node_hwmon_bitscope_meter_rawvoltage"], 45.0553125);
  EXPECT_DOUBLE_EQ((*gauges)["node_hwmon_bitscope_meter_vref"], 2.048);
  EXPECT_EQ((*gauges)["node_hwmon_bitscope_meter_temp"], 0);
  EXPECT_NE(result.err.find("Enabled BitScope metrics collection"), std::string::npos) << result.err;
}
