// The Sixfab collector against a fake HAT on a fake bus, with a clock that
// passes every wait at once.
#include "controller/hardware/sixfab/sixfab_metrics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "hardware/sixfab/fake_hat.hpp"
#include "support/jump_clock.hpp"
#include "support/log_capture.hpp"

namespace brenvo_agent::controller::hardware::sixfab {
namespace {

using ::brenvo_agent::hardware::sixfab::test::FakeHat;
using ::brenvo_agent::metrics::GatheredFamily;
using Lines = std::vector<std::string>;

// The series of the registry by family name, then by `sensor` value ("" when unlabelled).
using Values = std::map<std::string, std::map<std::string, double>>;

// Each test gets a fresh registry, a fake bus holding a fake HAT, and a clock that passes every
// wait at once, so retries cost no time. It also gets a collector that is already registered and
// switched on.
class CollectTest : public testing::Test {
 protected:
  // The environment must hold the bus and clock before create() runs. The collector is switched on
  // here because a switched-off collector touches nothing, as the last test shows.
  CollectTest() {
    env.devices = bus;
    env.clock = &clock;
    collector = SixfabMetrics::create(registry, env).value();
    collector->enabled()->store(true);
  }

  // Every reading of the table, each with a value of its own.
  void fill_all() {
    // These are the raw values behind each command byte, in the order a collection asks for them.
    // The tests below show how they are scaled: 1500 at 0x0B logs "Battery current: 1.5", 2550 at
    // 0x09 logs "Battery temp: 25.5°C", and 3000 at 0x0F stays 3000 rpm.
    const std::pair<std::uint8_t, std::uint32_t> readings[] = {
        {0x0B, 1500}, {0x0E, 97},   {0x0D, 88},   {0x0C, 5000}, {0x09, 2550}, {0x0A, 12345}, {0x17, 1},   {0x0F, 3000},
        {0x03, 250},  {0x04, 7},    {0x01, 3105}, {0x02, 5100}, {0x07, 1234}, {0x08, 4321},  {0x06, 5000},
    };
    for (const auto& [command, value] : readings) hat.set_reading(command, value);
  }

  // Only a series' first label is kept, under its value. A series without a gauge value shows up
  // as -1, so it cannot be mistaken for a real zero.
  Values values() const {
    Values result;
    for (const auto& family : registry.gather()) {
      for (const auto& metric : family.metrics) {
        result[family.name][metric.labels.empty() ? "" : metric.labels[0].value] = metric.gauge.value_or(-1);
      }
    }
    return result;
  }

  Lines lines() const {
    Lines result;
    for (const auto& r : logs.records()) result.push_back(r.message);
    return result;
  }

  // Members are built in declaration order. So the log capture and registry exist before the
  // constructor body calls create(), and the bus exists before the HAT that is built on it.
  test_support::LogCapture logs;
  ::brenvo_agent::metrics::Registry registry;
  // The collector opens this path. A bus at any other path counts as no bus at all, as the last
  // test shows.
  std::shared_ptr<test_support::FakeI2cBus> bus = std::make_shared<test_support::FakeI2cBus>("/dev/i2c-1");
  FakeHat hat{bus};
  test_support::JumpClock clock;
  platform::AgentEnv env;
  std::shared_ptr<SixfabMetrics> collector;
};

// Before any collection, only the five unlabelled families exist, each with a single series at
// zero. The four families labelled by sensor appear only once a reading has filled them.
TEST_F(CollectTest, NineGaugesInTableOrderWithTheirHelpTexts) {
  Lines unlabelled;
  for (const auto& family : registry.gather()) {
    unlabelled.push_back(family.name);
    ASSERT_EQ(family.metrics.size(), 1u);
    EXPECT_EQ(family.metrics[0].gauge, 0.0) << family.name;
  }
  EXPECT_EQ(unlabelled, (Lines{"node_hwmon_sixfab_battery_health", "node_hwmon_sixfab_battery_level",
                               "node_hwmon_sixfab_fan_health", "node_hwmon_sixfab_fan_speed",
                               "node_hwmon_sixfab_working_mode"}));

  fill_all();
  collector->collect();
  const struct {
    const char* name;
    const char* help;
    bool by_sensor;
  } table[] = {
      {"node_hwmon_sixfab_battery_health", "Sixfab UPS HAT hardware monitor for battery health (percentage)", false},
      {"node_hwmon_sixfab_battery_level", "Sixfab UPS HAT hardware monitor for battery level (charge state percentage)",
       false},
      {"node_hwmon_sixfab_current", "Sixfab UPS HAT hardware monitor for current (amps)", true},
      {"node_hwmon_sixfab_fan_health", "Sixfab UPS HAT hardware monitor for fan health", false},
      {"node_hwmon_sixfab_fan_speed", "Sixfab UPS HAT hardware monitor for fan speed", false},
      {"node_hwmon_sixfab_power", "Sixfab UPS HAT hardware monitor for power (watts)", true},
      {"node_hwmon_sixfab_temp_celsius", "Sixfab UPS HAT hardware monitor for temperature (celsius)", true},
      {"node_hwmon_sixfab_voltage", "Sixfab UPS HAT hardware monitor for voltage (volts)", true},
      {"node_hwmon_sixfab_working_mode", "Sixfab UPS HAT working mode (1=charging, 2=fully charged, 3=battery-powered)",
       false},
  };
  const auto gathered = registry.gather();
  // All nine families are gathered in name order, the same order as the table above.
  ASSERT_EQ(gathered.size(), std::size(table));
  for (std::size_t i = 0; i < gathered.size(); ++i) {
    EXPECT_EQ(gathered[i].name, table[i].name);
    EXPECT_EQ(gathered[i].help, table[i].help) << table[i].name;
    EXPECT_EQ(gathered[i].kind, ::brenvo_agent::metrics::MetricKind::Gauge) << table[i].name;
    for (const auto& metric : gathered[i].metrics) {
      // A labelled family carries exactly one label, and its name is "sensor".
      EXPECT_EQ(metric.labels.size(), table[i].by_sensor ? 1u : 0u) << table[i].name;
      if (table[i].by_sensor) {
        EXPECT_EQ(metric.labels[0].name, "sensor") << table[i].name;
      }
    }
  }
}

// create() registers the unlabelled gauges first. On a registry the fixture has already filled, it
// fails on battery_health and returns that error.
TEST_F(CollectTest, ASecondCollectorOnOneRegistryFailsAtItsFirstGauge) {
  auto second = SixfabMetrics::create(registry, env);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().debug(), "AlreadyRegistered(\"node_hwmon_sixfab_battery_health\")");
}

// The log is one Trace line followed by one Debug line per reading, in read order. The
// working-mode gauge stays at 0, because none of the fifteen commands feeds it.
TEST_F(CollectTest, ACollectionReadsTheFifteenValuesInTableOrderAndClosesTheBus) {
  fill_all();
  collector->collect();
  EXPECT_EQ(hat.readings_asked, (std::vector<std::uint8_t>{0x0B, 0x0E, 0x0D, 0x0C, 0x09, 0x0A, 0x17, 0x0F, 0x03, 0x04,
                                                           0x01, 0x02, 0x07, 0x08, 0x06}));
  EXPECT_EQ(lines(), (Lines{"collect()", "Battery current: 1.5", "Battery health: 97", "Battery level: 88",
                            "Battery power: 5", "Battery temp: 25.5°C", "Battery voltage: 12.345", "Fan health: 1",
                            "Fan speed (rpm): 3000", "Input current: 0.25", "Input power: 0.007", "Input temp: 31.05°C",
                            "Input voltage: 5.1", "System current: 1.234", "System power: 4.321",
                            "System voltage: 5"}));
  const auto records = logs.records();
  EXPECT_EQ(records.front().level, log::Level::Trace);
  for (std::size_t i = 1; i < records.size(); ++i) EXPECT_EQ(records[i].level, log::Level::Debug);
  for (const auto& r : records) EXPECT_EQ(r.target, "brenvo_agent::controller::hardware::sixfab::metrics");
  EXPECT_EQ(values(), (Values{
                          {"node_hwmon_sixfab_battery_health", {{"", 97}}},
                          {"node_hwmon_sixfab_battery_level", {{"", 88}}},
                          {"node_hwmon_sixfab_current", {{"battery", 1.5}, {"input", 0.25}, {"system", 1.234}}},
                          {"node_hwmon_sixfab_fan_health", {{"", 1}}},
                          {"node_hwmon_sixfab_fan_speed", {{"", 3000}}},
                          {"node_hwmon_sixfab_power", {{"battery", 5}, {"input", 0.007}, {"system", 4.321}}},
                          {"node_hwmon_sixfab_temp_celsius", {{"battery", 25.5}, {"input", 31.05}}},
                          {"node_hwmon_sixfab_voltage", {{"battery", 12.345}, {"input", 5.1}, {"system", 5}}},
                          {"node_hwmon_sixfab_working_mode", {{"", 0}}},
                      }));
  // The bus is opened once, at the start of the collection, and closed at its end, so no handle is
  // left open afterwards.
  EXPECT_EQ(bus->log.front(), "open /dev/i2c-1");
  EXPECT_EQ(bus->log.back(), "close");
  EXPECT_EQ(bus->open_count(), 0u);
}

// After one full collection, two readings are broken and a third is changed. This checks three
// things: that the broken gauges keep their old values, that they log nothing, and that the
// readings after them still land.
TEST_F(CollectTest, AFailedReadingKeepsItsGaugeSilentlyAndTheCollectionGoesOn) {
  fill_all();
  collector->collect();
  hat.readings_asked.clear();
  // A command with no data gets no answer on any attempt.
  hat.data.erase(0x0E);              // no answer, every attempt
  hat.data[0x0F] = {0x01, 0x02};     // two data bytes are no reading
  // 0x0D is read after the failing 0x0E, so its new value proves the collection went on.
  hat.set_reading(0x0D, 77);
  const auto before = values();
  const std::size_t lines_before = logs.records().size();
  collector->collect();

  const auto& asked = hat.readings_asked;
  // A reading that fails is asked for ten times before the collection gives up on it.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), 0x0E), 10);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), 0x0D), 1);
  // The retries come back to back: 0x0B sits at index 0, the ten tries of 0x0E at indexes 1 to 10,
  // and 0x0D at index 11.
  EXPECT_EQ(std::find(asked.begin(), asked.end(), 0x0D) - asked.begin(), 11);  // once 0x0B and ten 0x0E
  auto after = values();
  EXPECT_EQ(after["node_hwmon_sixfab_battery_health"], before.at("node_hwmon_sixfab_battery_health"));
  EXPECT_EQ(after["node_hwmon_sixfab_fan_speed"], before.at("node_hwmon_sixfab_fan_speed"));
  EXPECT_EQ(after["node_hwmon_sixfab_battery_level"][""], 77);
  const auto records = logs.records();
  // Only the records that this second collection added are kept here.
  Lines second(records.size() - lines_before);
  std::transform(records.begin() + lines_before, records.end(), second.begin(), [](const auto& r) { return r.message; });
  // That count is fifteen readings less the two that failed, plus the opening "collect()" line.
  EXPECT_EQ(second.size(), 14u);  // "collect()" and thirteen readings
  EXPECT_EQ(std::count_if(second.begin(), second.end(), [](const auto& l) { return l.starts_with("Battery health"); }), 0);
  EXPECT_EQ(std::count_if(second.begin(), second.end(), [](const auto& l) { return l.starts_with("Fan speed"); }), 0);
  for (const auto& r : records) EXPECT_GE(r.level, log::Level::Debug) << r.message;
}

// A switched-off collector, and a switched-on collector whose bus is at another path, both do
// nothing on collect(): they send no bus traffic and write no log record.
TEST_F(CollectTest, SwitchedOffOrWithoutItsBusACollectionTouchesNothingAndSaysNothing) {
  fill_all();
  collector->enabled()->store(false);
  collector->collect();
  EXPECT_TRUE(bus->log.empty());

  collector->enabled()->store(true);
  auto other_bus = std::make_shared<test_support::FakeI2cBus>("/dev/i2c-7");
  // The environment now holds only a bus at another path. The new collector needs a registry of
  // its own, because a second create() on the fixture's registry fails.
  env.devices = other_bus;
  ::brenvo_agent::metrics::Registry other_registry;
  auto without_bus = SixfabMetrics::create(other_registry, env).value();
  without_bus->enabled()->store(true);
  without_bus->collect();
  EXPECT_TRUE(other_bus->log.empty());

  EXPECT_TRUE(logs.records().empty());
  // Every family still has its single series from registration, so neither collection changed what
  // the registries hold.
  for (const auto* r : {&registry, &other_registry}) {
    for (const auto& family : r->gather()) EXPECT_EQ(family.metrics.size(), 1u) << family.name;
  }
}

}  // namespace
}  // namespace brenvo_agent::controller::hardware::sixfab
