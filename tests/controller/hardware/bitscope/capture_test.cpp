// A capture of the metrics controller with the BitScope collector in its first
// slot, against the test server and the fake blade controller.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "controller/hardware/bitscope/bitscope_metrics.hpp"
#include "controller/metrics/capture.hpp"
#include "controller/metrics/capture_machine.hpp"
#include "platform/device_lock.hpp"
#include "support/failing_threads.hpp"
#include "support/fake_blade_controller.hpp"
#include "support/skip.hpp"

namespace brenvo_agent::controller::hardware::bitscope {
namespace {

using controller::metrics::fixture::CaptureMachine;
namespace v1 = ::brenvo::agent::v1;
using test_support::FakeBladeController;

// A metrics controller whose first collector is the BitScope object on the fake
// blade controller, collection on.
struct BladeCapture {
  explicit BladeCapture(runtime::ThreadFactory* threads = nullptr) {
    if (threads) machine.env.threads = threads;
    machine.env.paths.dev = machine.dir.path() / "dev";
    std::filesystem::create_directories(machine.env.paths.dev);
    if (!blade.path().empty()) std::filesystem::create_symlink(blade.path(), line());
    v1::Config config;
    config.set_id("c1");
    config.set_agent_id("agent-7");
    config.set_chassis_type_id("c0lrpqun8s3m99789sgg");
    EXPECT_TRUE(machine.config_db->store_desired_config(config));
    EXPECT_TRUE(machine.config_db->store_current_config_id("c1"));
    auto made = BitScopeMetrics::create(machine.env, machine.config_db, *machine.registry);
    EXPECT_TRUE(made);
    if (!made) return;
    bitscope = *made;
    bitscope->toggle_tick();
    auto channel = api::new_channel(machine.settings.source(), true);
    auto made_controller = controller::metrics::MetricsController::create(
        machine.env, {machine.registry, bitscope, *channel, machine.config_db, machine.data_db, nullptr});
    EXPECT_TRUE(made_controller);
    if (made_controller) controller = *made_controller;
  }
  std::string line() const { return (machine.env.paths.dev / "serial0").string(); }

  FakeBladeController blade;
  CaptureMachine machine;
  std::shared_ptr<BitScopeMetrics> bitscope;
  std::shared_ptr<controller::metrics::MetricsController> controller;
};

TEST(BitScopeCapture, ACaptureUploadsTheBladesReadingsBeforeTheNodeFamilies) {
  BladeCapture rig;
  ASSERT_FALSE(rig.blade.path().empty());
  BRENVO_SKIP_IF(rig.blade.termios2_unavailable());
  ASSERT_TRUE(rig.controller);
  auto& machine = rig.machine;
  auto& blade = rig.blade;
  controller::metrics::capture(*rig.controller, machine.client(), "agent-7");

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

// Another user (a Redfish request waiting on a silent relayed station) holds the
// blade line: the capture waits for it one second at most, then goes out without
// fresh blade readings; the pass left behind fills the gauges once the line is free.
TEST(BitScopeCapture, ABusyBladeLineDelaysACaptureOneSecondAtMost) {
  BladeCapture rig;
  ASSERT_FALSE(rig.blade.path().empty());
  BRENVO_SKIP_IF(rig.blade.termios2_unavailable());
  ASSERT_TRUE(rig.controller);
  auto& machine = rig.machine;
  const auto client = machine.client();
  std::jthread capturing;
  auto busy = std::make_optional(platform::DeviceLock::acquire(rig.line()));
  capturing = std::jthread([&] { controller::metrics::capture(*rig.controller, client, "agent-7"); });
  ASSERT_TRUE(machine.clock.wait_for_sleepers(1)) << "the capture waits for the line without a bound";
  machine.clock.advance(std::chrono::milliseconds(999));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(machine.server->calls("StoreMetrics").empty()) << "the capture went out before its bound";
  machine.clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(machine.server->wait_for_calls(1));
  capturing.join();
  const auto skipped = machine.server->calls("StoreMetrics").at(0).message<v1::StoreMetricsRequest>();
  ASSERT_EQ(skipped.metric_families_size(), 9 + 22);
  EXPECT_EQ(skipped.metric_families(0).metrics(0).gauge().value(), 0) << "the fan speed kept its value";
  EXPECT_EQ(skipped.metric_families(9).name(), "node_cpu_seconds_total");
  EXPECT_EQ(machine.count_logs(log::Level::Debug, "Skipped the BitScope readings: the blade line is busy"), 1u);
  EXPECT_EQ(rig.blade.received(), "");

  // The line is free again: the pass that waited for it finishes and the next
  // capture, with a pass of its own, carries the readings.
  busy.reset();
  controller::metrics::capture(*rig.controller, client, "agent-7");
  ASSERT_TRUE(machine.server->wait_for_calls(2));
  const auto fresh = machine.server->calls("StoreMetrics").at(1).message<v1::StoreMetricsRequest>();
  EXPECT_EQ(fresh.metric_families(0).metrics(0).gauge().value(), 63);
  EXPECT_EQ(machine.count_logs(log::Level::Debug, "Skipped the BitScope readings"), 1u);
}

// A pass whose thread cannot be started is not a busy line: the log says what
// failed, and the capture goes out without fresh blade readings.
TEST(BitScopeCapture, APassWithoutAThreadSaysWhatFailed) {
  test_support::FailingThreads no_threads;
  BladeCapture rig(&no_threads);
  ASSERT_TRUE(rig.controller);
  auto& machine = rig.machine;
  controller::metrics::capture(*rig.controller, machine.client(), "agent-7");
  ASSERT_TRUE(machine.server->wait_for_calls(1));
  EXPECT_EQ(machine.count_logs(log::Level::Error,
                               "Skipped the BitScope readings: failed starting a thread for the pass: "
                               "Resource temporarily unavailable"),
            1u);
  EXPECT_EQ(machine.count_logs(log::Level::Debug, "Skipped the BitScope readings: the blade line is busy"), 0u);
}

}  // namespace
}  // namespace brenvo_agent::controller::hardware::bitscope
