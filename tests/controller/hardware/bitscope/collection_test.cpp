// Collection passes and open_bmc against the fake blade controller.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "blade_machine.hpp"

namespace brenvo_agent::controller::hardware::bitscope {
namespace {

// collect() logs its trace line under this target, and open_bmc logs the unlock under kTarget.
constexpr const char* kMetricsTarget = "brenvo_agent::controller::hardware::bitscope::metrics";
constexpr const char* kTarget = "brenvo_agent::controller::hardware::bitscope";
// No station reports this value, so a gauge still at 7 after a pass was not set by that pass.
constexpr double kUntouched = 7;
// The meter requests of one whole pass as the fake receives them, for meters 0 to 5 in order.
const std::string kMeters = "[ 0]M[ 1]M[ 2]M[ 3]M[ 4]M[ 5]M";

using Gauges = std::map<std::string, double>;

// What station 5 of the fake reports, read by a whole pass.
const Gauges kStation5 = {
    {"node_hwmon_bitscope_fanspeed", 128},          {"node_hwmon_bitscope_powerstate", 2},
    {"node_hwmon_bitscope_status", 255},            {"node_hwmon_bitscope_meter_ground", 0.256},
    {"node_hwmon_bitscope_meter_rawcurrent", 0.128}, {"node_hwmon_bitscope_meter_rawvoltage", 45.0553125},
    {"node_hwmon_bitscope_meter_vref", 2.048},       {"node_hwmon_bitscope_meter_nodecurrent", 0.064},
    {"node_hwmon_bitscope_meter_temp", 0},
};

// The status gauges of station 5, the meter gauges as they were before the pass.
Gauges status_only() {
  Gauges out = kStation5;
  // A pass that fails on a meter has already set the status gauges. The other meter gauges keep
  // their arranged value, and the temperature, which is never arranged, stays 0.
  for (auto& [name, value] : out) {
    if (name.starts_with("node_hwmon_bitscope_meter_") && name != "node_hwmon_bitscope_meter_temp") value = kUntouched;
  }
  return out;
}

Gauges untouched() {
  Gauges out = kStation5;
  // The temperature is left at 0 because arrange_station_5 never sets it.
  for (auto& [name, value] : out) value = name == "node_hwmon_bitscope_meter_temp" ? 0 : kUntouched;
  return out;
}

// Station 5 reporting kStation5, collection on, every gauge the pass sets at an
// earlier value, so that one it leaves alone shows.
void arrange_station_5(BladeRig& rig) {
  auto station = FakeBladeController::default_station(5);
  // The fake's default status line is replaced so the status-derived gauges differ from both
  // kUntouched and the default; kStation5 lists what a pass reads from it.
  station.status_line = "05 ff 02 00 80";
  rig.blade.set_station(5, station);
  rig.make_current(kBladeChassis);
  // Making the blade chassis current is not enough: the next toggle_tick is what switches
  // collection on.
  rig.bitscope->toggle_tick();
  ASSERT_TRUE(rig.bitscope->enabled());
  const auto& g = rig.bitscope->gauges();
  // meter_temp is missing from this list, so it keeps its initial 0.
  for (const auto& gauge : {g.fanspeed, g.meter_ground, g.meter_nodecurrent, g.powerstate, g.meter_rawcurrent,
                            g.meter_rawvoltage, g.status, g.meter_vref}) {
    gauge->set(kUntouched);
  }
}

void expect_gauges(const BladeRig& rig, const Gauges& expected) {
  const auto values = rig.gauges();
  // The size check catches a family that was added or dropped, which the per-name loop alone would
  // miss.
  ASSERT_EQ(values.size(), expected.size());
  for (const auto& [name, value] : expected) EXPECT_DOUBLE_EQ(values.at(name), value) << name;
}

class Collection : public BladeMachine {
 protected:
  void SetUp() override {
    BladeMachine::SetUp();
    // BladeMachine::SetUp may skip or fail fatally, and arranging after that would use a missing
    // line or a null bitscope.
    if (IsSkipped() || HasFatalFailure()) return;
    arrange_station_5(*this);
  }
};

// Each case builds its own BladeRig, so a locked fake, a fault or a removed link cannot leak into
// the next case.
TEST(BitScopeCollection, PassesOnTheLine) {
  struct Case {
    const char* what;
    std::function<void(BladeRig&)> arrange;
    std::string wire;
    Gauges gauges;
    std::string error;  // the start of the logged failure, empty for none
  };
  const std::vector<Case> cases = {
      {"answering", [](BladeRig&) {}, "=" + kMeters, kStation5, ""},
      {"locked: unlocked first", [](BladeRig& r) { r.blade.lock(); }, "=PaxRivol=" + kMeters, kStation5, ""},
      {"a meter fails: status set, meters kept",
       [](BladeRig& r) {
         auto station = FakeBladeController::default_station(5);
         station.status_line = "05 ff 02 00 80";
         // With meter 2 unreadable, the wire stops after its request.
         station.meters[2] = "zz";
         r.blade.set_station(5, station);
       },
       "=[ 0]M[ 1]M[ 2]M", status_only(), "Failed collecting metrics: error converting Lua nil to u16"},
      {"status and unlock fail: the unlock's failure is logged",
       [](BladeRig& r) {
         r.blade.lock();
         // The locked fake ignores the first status request, so the pass sends the unlock and asks
         // again. The garbled reply fails the pass before any meter is requested.
         r.blade.set_fault(Command::Status, Fault::garbled("zz 00 01 00 3f"));
       },
       "=PaxRivol=", untouched(), "Failed collecting metrics: error converting Lua nil to u8"},
      {"no device", [](BladeRig& r) { std::filesystem::remove(r.env.paths.dev / "serial0"); }, "", untouched(),
       "Failed collecting metrics: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BladeRig rig;
    BRENVO_SKIP_IF(rig.unavailable());
    arrange_station_5(rig);
    c.arrange(rig);
    // Only bytes written by this pass are compared, not those from arranging.
    rig.blade.clear_received();
    test_support::LogCapture pass_logs;
    rig.bitscope->collect();
    EXPECT_EQ(rig.blade.received(), c.wire);
    expect_gauges(rig, c.gauges);
    std::vector<std::string> errors;
    for (const auto& r : pass_logs.records()) {
      if (r.level == log::Level::Error) errors.push_back(r.message);
      EXPECT_NE(r.level, log::Level::Info) << r.message << ": a pass does not tell of the unlock";
    }
    if (c.error.empty()) {
      // The streamed operand is evaluated only on failure, when errors is not empty.
      EXPECT_TRUE(errors.empty()) << errors.front();
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(errors[0].starts_with(c.error)) << errors[0];
    }
    ASSERT_FALSE(pass_logs.records().empty());
    EXPECT_EQ(pass_logs.records()[0].message, "collect()");
    EXPECT_EQ(pass_logs.records()[0].target, kMetricsTarget);
  }
}

TEST_F(Collection, NothingIsReadWhileCollectionIsOffAndTheTemperatureStaysZero) {
  bitscope->collect();
  bitscope->collect();
  // Two passes with collection on still leave the temperature at 0.
  EXPECT_EQ(bitscope->gauges().meter_temp->gather().metrics.at(0).gauge, 0.0);
  // A chassis id other than kBladeChassis switches collection off at the next toggle_tick.
  make_current("c0lrpaun8s3m99789sfg");
  bitscope->toggle_tick();
  ASSERT_FALSE(bitscope->enabled());
  blade.clear_received();
  test_support::LogCapture pass_logs;
  bitscope->collect();
  EXPECT_EQ(blade.received(), "");
  EXPECT_TRUE(pass_logs.records().empty());
  // A skipped pass leaves every gauge at the last pass's reading.
  expect_gauges(*this, kStation5);
}

TEST_F(BladeMachine, OpenBmcAnswersOrUnlocksWhateverTheConfiguration) {
  struct Case {
    const char* what;
    std::function<void(BladeMachine&)> arrange;
    std::string wire;
    bool unlocked_line;
  };
  const std::vector<Case> cases = {
      {"answering", [](BladeMachine&) {}, "=", false},
      {"locked", [](BladeMachine& m) { m.blade.lock(); }, "=PaxRivol=", true},
  };
  // open_bmc needs no configuration, unlike collect.
  ASSERT_FALSE(bitscope->enabled());  // no configuration at all
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    blade.clear_received();
    c.arrange(*this);
    test_support::LogCapture open_logs;
    auto driver = bitscope->open_bmc();
    ASSERT_TRUE(driver) << driver.error().text;
    EXPECT_EQ(blade.received(), c.wire);
    const auto records = open_logs.records();
    // Only an unlock is logged, and only by open_bmc; a collection pass does not report it.
    ASSERT_EQ(records.size(), c.unlocked_line ? 1u : 0u);
    if (c.unlocked_line) {
      EXPECT_EQ(records[0].level, log::Level::Info);
      EXPECT_EQ(records[0].target, kTarget);
      EXPECT_EQ(records[0].message, "Successfully unlocked the BMC");
    }
    auto status = driver->get_status();
    ASSERT_TRUE(status) << status.error().text;
    // The opened driver talks to the fake, whose answering station is 5.
    EXPECT_EQ(status->id, 5);
  }
}

TEST_F(BladeMachine, OpenBmcFailsWithTheUnlocksFailure) {
  blade.lock();  // the first status request goes unanswered
  blade.set_fault(Command::Status, Fault::garbled("zz 00 01 00 3f"));
  auto driver = bitscope->open_bmc();
  ASSERT_FALSE(driver);
  // open_bmc returns the failure of the status request that followed the unlock, and it does not
  // log success.
  EXPECT_TRUE(driver.error().text.starts_with("error converting Lua nil to u8")) << driver.error().text;
  EXPECT_EQ(blade.received(), "=PaxRivol=");
  EXPECT_EQ(count_logs(log::Level::Info, "Successfully unlocked the BMC"), 0u);
}

}  // namespace
}  // namespace brenvo_agent::controller::hardware::bitscope
