// A capture of the metrics controller with the BitScope collector in its first
// slot, against the test server and the fake blade controller.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "controller/hardware/bitscope/bitscope_metrics.hpp"
#include "controller/metrics/capture.hpp"
#include "controller/metrics/capture_machine.hpp"
#include "support/fake_blade_controller.hpp"
#include "support/skip.hpp"

namespace brenvo_agent::controller::hardware::bitscope {
namespace {

using controller::metrics::fixture::CaptureMachine;
namespace v1 = ::brenvo::agent::v1;
using test_support::FakeBladeController;

TEST(BitScopeCapture, ACaptureUploadsTheBladesReadingsBeforeTheNodeFamilies) {
  FakeBladeController blade;
  ASSERT_FALSE(blade.path().empty());
  BRENVO_SKIP_IF(blade.termios2_unavailable());
  CaptureMachine machine;
  machine.env.paths.dev = machine.dir.path() / "dev";
  std::filesystem::create_directories(machine.env.paths.dev);
  std::filesystem::create_symlink(blade.path(), machine.env.paths.dev / "serial0");
  v1::Config config;
  config.set_id("c1");
  config.set_agent_id("agent-7");
  config.set_chassis_type_id("c0lrpqun8s3m99789sgg");
  ASSERT_TRUE(machine.config_db->store_desired_config(config));
  ASSERT_TRUE(machine.config_db->store_current_config_id("c1"));

  auto bitscope = BitScopeMetrics::create(machine.env, machine.config_db, *machine.registry);
  ASSERT_TRUE(bitscope);
  (*bitscope)->toggle_tick();
  auto channel = api::new_channel(machine.settings.source(), true);
  ASSERT_TRUE(channel);
  auto controller = controller::metrics::MetricsController::create(
      machine.env, {machine.registry, *bitscope, *channel, machine.config_db, machine.data_db, nullptr});
  ASSERT_TRUE(controller);
  controller::metrics::capture(**controller, machine.client(), "agent-7");

  ASSERT_TRUE(machine.server->wait_for_calls(1));
  const auto request = machine.server->calls("StoreMetrics").at(0).message<v1::StoreMetricsRequest>();
  ASSERT_EQ(request.metric_families_size(), 9 + 22);
  const std::vector<std::pair<std::string, double>> expected = {
      {"node_hwmon_bitscope_fanspeed", 63},          {"node_hwmon_bitscope_meter_ground", 0.256},
      {"node_hwmon_bitscope_meter_nodecurrent", 0.064}, {"node_hwmon_bitscope_powerstate", 1},
      {"node_hwmon_bitscope_meter_rawcurrent", 0.128}, {"node_hwmon_bitscope_meter_rawvoltage", 45.0553125},
      {"node_hwmon_bitscope_status", 0},             {"node_hwmon_bitscope_meter_temp", 0},
      {"node_hwmon_bitscope_meter_vref", 2.048},
  };
  for (int i = 0; i < 9; ++i) {
    const auto& family = request.metric_families(i);
    EXPECT_EQ(family.name(), expected[i].first);
    ASSERT_EQ(family.metrics_size(), 1) << family.name();
    EXPECT_DOUBLE_EQ(family.metrics(0).gauge().value(), expected[i].second) << family.name();
  }
  EXPECT_EQ(request.metric_families(9).name(), "node_cpu_seconds_total");
  EXPECT_EQ(blade.received(), "=[ 0]M[ 1]M[ 2]M[ 3]M[ 4]M[ 5]M");
}

}  // namespace
}  // namespace brenvo_agent::controller::hardware::bitscope
