// The real agent on a machine with a fan HAT or a Megalithic chassis configured
// but no such hardware: its fan and LED loops report the missing or wrong device
// every second and keep running, the Sixfab gauges are uploaded at 0, and a
// SIGTERM still ends it cleanly.
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "configdb/config_db.hpp"
#include "proto/messages.hpp"
#include "support/agent_machine.hpp"
#include "support/test_server.hpp"
#include "support/unemulated_ioctl.hpp"

using namespace brenvo_agent;
using namespace brenvo_agent::test_support;
using namespace std::chrono_literals;
namespace v1 = brenvo::agent::v1;

namespace {

// Type ids placed in the config; each one selects which hardware the agent drives.
constexpr const char* kArgon40 = "c5d549vqrh9ga1fc4ddg";
constexpr const char* kSixfab = "c22b9mqo5ld9h3po1jcg";
constexpr const char* kMegalithic = "c0lrufmn8s3m99789sjg";

// Chooses whether store_config puts the type id in the HAT field or the chassis field.
enum class Slot { Hat, Chassis };

// Stores "cfg-1" as the configuration in force: the hardware type, the fan on, one
// subscription.
void store_config(const AgentMachine& machine, Slot slot, const std::string& type_id) {
  auto db = configdb::ConfigDb::open((machine.var_lib_brenvo() / "agent-config.db").string());
  ASSERT_TRUE(db);
  v1::Config config;
  config.set_id("cfg-1");
  config.set_agent_id("agent-7");
  if (slot == Slot::Hat) config.set_hat_type_id(type_id);
  if (slot == Slot::Chassis) config.set_chassis_type_id(type_id);
  // The fan scheme is On, so the fan loop has a speed to set on every tick.
  config.mutable_fan()->set_scheme(v1::FanOn);
  auto& subscription = *config.add_subscriptions();
  subscription.set_id("node");
  subscription.set_capture_interval_ms(60000);
  ASSERT_TRUE((*db)->store_desired_config(config));
  ASSERT_TRUE((*db)->store_current_config_id("cfg-1"));
}

// Startup names cfg-1, the id store_config writes, and StoreMetrics is accepted with an empty
// reply.
void serve(TestServer& server) {
  v1::StartupResponse answer;
  answer.set_config_id("cfg-1");
  server.set_reply("Startup", Reply::of(answer));
  server.set_reply("StoreMetrics", Reply::of(v1::Empty()));
}

std::unique_ptr<NamespacedAgent> start(const AgentMachine& machine, const TestServer& server) {
  return machine.start({"--debug"}, {{"API_URL", server.url()}, {"API_KEY", "key-1"}});
}

// SIGTERM must still end the agent with status 0 while its hardware loops keep failing.
void expect_clean_stop(NamespacedAgent& agent) {
  ASSERT_TRUE(agent.signal(SIGTERM));
  auto result = agent.wait();
  EXPECT_EQ(result.exit_status, 0) << result.err;
}

// A regular file where the device node should be.
std::filesystem::path plain_file(const AgentMachine& machine) {
  // Mapped into /dev so the device opens but, being no device, fails its ioctl.
  const auto path = machine.bin() / "not-a-device";
  std::ofstream(path) << "plain";
  return path;
}

// The Argon40 drives its fan through Lua, whose failures carry their kind.
std::string failure_of(const char* hat, const std::string& text) {
  // For example, with text "x" the first HAT gives "Failed setting fan speed: runtime error: x"
  // and the second gives "Failed setting fan speed: x".
  return std::string("Failed setting fan speed: ") + (std::string_view(hat) == kArgon40 ? "runtime error: " : "") + text;
}

}  // namespace

// No i2c-1 exists in the machine's /dev, so each tick fails to open the bus. Waiting for the
// message twice shows the loop carries on after a failure.
TEST(HardwareProcess, FanHatsReportAMissingBusOnEveryTick) {
  BRENVO_SKIP_WITHOUT_NAMESPACES();
  for (const char* hat : {kArgon40, kSixfab}) {
    SCOPED_TRACE(hat);
    TestServer server;
    serve(server);
    AgentMachine machine;
    store_config(machine, Slot::Hat, hat);
    auto agent = start(machine, server);
    EXPECT_TRUE(agent->wait_for_stderr(failure_of(hat, "No such file or directory (os error 2)"), 60s, 2))
        << agent->stderr_so_far();
    expect_clean_stop(*agent);
  }
}

TEST(HardwareProcess, FanHatsReportAFileThatIsNoBus) {
  BRENVO_SKIP_WITHOUT_NAMESPACES();
  for (const char* hat : {kArgon40, kSixfab}) {
    SCOPED_TRACE(hat);
    TestServer server;
    serve(server);
    AgentMachine machine;
    store_config(machine, Slot::Hat, hat);
    const auto file = plain_file(machine);
    // Skipped where the environment does not give a plain file the real ioctl result, since the
    // ENOTTY text depends on it.
    BRENVO_SKIP_IF(unemulated_ioctl(file.c_str(), I2C_SLAVE, "I2C_SLAVE"));
    machine.add_device("i2c-1", file);
    auto agent = start(machine, server);
    EXPECT_TRUE(agent->wait_for_stderr(failure_of(hat, "ENOTTY: Inappropriate ioctl for device"), 60s, 2))
        << agent->stderr_so_far();
    // The mapped file opens, so no open failure may appear; only the ioctl fails.
    EXPECT_EQ(occurrences(agent->stderr_so_far(), "No such file or directory"), 0u) << agent->stderr_so_far();
    expect_clean_stop(*agent);
  }
}

// With no HAT present, collection is still enabled, and each of its gauges is uploaded with value
// 0.
TEST(HardwareProcess, SixfabCollectionIsSwitchedOnAndItsGaugesAreUploadedAtZero) {
  BRENVO_SKIP_WITHOUT_NAMESPACES();
  TestServer server;
  serve(server);
  AgentMachine machine;
  store_config(machine, Slot::Hat, kSixfab);
  auto agent = start(machine, server);
  ASSERT_TRUE(agent->wait_for_stderr("Enabled SixFab metrics collection", 60s)) << agent->stderr_so_far();
  ASSERT_TRUE(agent->wait_for_stderr("] Uploaded ", 60s)) << agent->stderr_so_far();
  expect_clean_stop(*agent);
  // Counted after the stop: the enabling line appears once, not once per capture.
  EXPECT_EQ(occurrences(agent->stderr_so_far(), "Enabled SixFab metrics collection"), 1u);

  auto calls = server.calls("StoreMetrics");
  ASSERT_FALSE(calls.empty());
  std::map<std::string, v1::MetricFamily> families;
  // Only the first upload is inspected, and the map keeps the last family seen under each name.
  const auto request = calls[0].message<v1::StoreMetricsRequest>();
  for (const auto& family : request.metric_families()) {
    families[family.name()] = family;
  }
  for (const char* name : {"node_hwmon_sixfab_battery_health", "node_hwmon_sixfab_battery_level",
                           "node_hwmon_sixfab_fan_health", "node_hwmon_sixfab_fan_speed",
                           "node_hwmon_sixfab_working_mode"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(families.count(name));
    ASSERT_EQ(families[name].metrics_size(), 1);
    EXPECT_EQ(families[name].metrics(0).gauge().value(), 0.0);
  }
}

TEST(HardwareProcess, MegalithicChassisReportsItsMissingChipAndLogsTheFanSpeed) {
  BRENVO_SKIP_WITHOUT_NAMESPACES();
  TestServer server;
  serve(server);
  AgentMachine machine;
  store_config(machine, Slot::Chassis, kMegalithic);
  auto agent = start(machine, server);
  // The chip is missing, so setting the ident LED fails; waiting for this twice shows it is
  // retried. The fan speed is still logged as 100% for the On scheme.
  EXPECT_TRUE(agent->wait_for_stderr("Failed setting ident LED: ", 60s, 2)) << agent->stderr_so_far();
  EXPECT_TRUE(agent->wait_for_stderr("Setting fan speed to 100%", 60s)) << agent->stderr_so_far();
  expect_clean_stop(*agent);
}
