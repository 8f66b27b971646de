/*
 * Tests the shared fan-control steps. Two mappings turn a temperature into a raw speed through a
 * threshold list, clamped at 255. choose_fan_speed picks a raw speed per scheme and keeps a
 * five-reading mean temperature. smooth_fan_speed averages the last five raw speeds. run_fan_tick
 * reads the current config from a real store, acts only for the loop's chassis identifiers, hands
 * changed speeds to a callback and logs the reason. The tick tests write a thermal-zone file under
 * a temporary /sys tree, so the real temperature reader is used.
 */
#include "controller/hardware/fan_control.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "platform/cpu_temperature.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace brenvo_agent::controller::hardware {
namespace {

// Serves as an open-ended top threshold in the interpolation cases.
constexpr float kFloatMax = std::numeric_limits<float>::max();
// NaN compares false with every threshold, so both mappings give 0 for it.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Builds the protobuf threshold list in the order given. Order matters, because threshold_speed
// picks the last listed threshold reached, not the highest.
google::protobuf::RepeatedPtrField<v1::FanThreshold> thresholds(
    std::initializer_list<std::pair<float, std::uint32_t>> list) {
  google::protobuf::RepeatedPtrField<v1::FanThreshold> result;
  for (const auto& [temp_c, speed_pct] : list) {
    auto* threshold = result.Add();
    threshold->set_temp_c(temp_c);
    threshold->set_speed_pct(speed_pct);
  }
  return result;
}

struct SpeedCase {
  std::initializer_list<std::pair<float, std::uint32_t>> thresholds;
  float t;
  int speed;
};

// With 40→30 and 60→80, a reading of 50 reaches only 40 and gives 30, and 39.9 reaches none and
// gives 0. With the list reversed, 70 reaches both thresholds and takes the last listed, 40→30.
// Speeds above 100 pass through unchanged; speeds above 255 clamp to 255, up to the uint32
// maximum.
TEST(FanSpeed, ThresholdsTakeTheLastListedOneReachedClampedAt255) {
  const SpeedCase cases[] = {
      {{{40.0f, 30}, {60.0f, 80}}, 50.0f, 30},
      {{{40.0f, 30}, {60.0f, 80}}, 39.9f, 0},
      {{{40.0f, 30}, {60.0f, 80}}, 60.0f, 80},
      {{{60.0f, 80}, {40.0f, 30}}, 70.0f, 30},
      {{{40.0f, 101}}, 45.0f, 101},
      {{{40.0f, 255}}, 45.0f, 255},
      {{{40.0f, 256}}, 45.0f, 255},
      {{{40.0f, 300}}, 45.0f, 255},
      {{{40.0f, 4294967295u}}, 45.0f, 255},
      {{}, 45.0f, 0},
      {{{40.0f, 30}}, kNan, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(threshold_speed(thresholds(c.thresholds), c.t), c.speed) << c.t;
}

// Between neighbours 40→20 and 60→100, a reading of 50 gives 20 + (10/20)·80 = 60. A reading of
// 59.99 gives 99.96, truncated to 99. Below the first threshold the result is 0. At or past the
// last threshold the result is that threshold's speed: 200 stays 200, and 256 clamps to 255. With
// three thresholds, a reading of 30 uses only its neighbours 20→0 and 40→20, giving 10.
TEST(FanSpeed, InterpolationIsLinearBetweenNeighboursAndClampedAt255) {
  const SpeedCase cases[] = {
      {{{40.0f, 20}, {60.0f, 100}}, 50.0f, 60},
      {{{40.0f, 20}, {60.0f, 100}}, 59.99f, 99},
      {{{40.0f, 20}, {60.0f, 100}}, 60.0f, 100},
      {{{40.0f, 20}, {60.0f, 100}}, 30.0f, 0},
      {{{40.0f, 100}, {60.0f, 20}}, 50.0f, 60},
      {{{40.0f, 70}, {kFloatMax, 10}}, 40.0f, 70},
      {{{40.0f, 70}, {kFloatMax, 10}}, 1e38f, 70},
      {{{40.0f, 200}, {60.0f, 400}}, 59.0f, 255},
      {{{40.0f, 300}, {60.0f, 300}}, 50.0f, 255},
      {{{40.0f, 300}, {60.0f, 300}}, 60.0f, 255},
      {{{40.0f, 20}, {60.0f, 256}}, 60.0f, 255},
      {{{40.0f, 20}, {60.0f, 200}}, 60.0f, 200},
      {{{40.0f, 256}, {kFloatMax, 10}}, 50.0f, 255},
      {{{40.0f, 20}, {60.0f, 100}}, kNan, 0},
      {{}, 50.0f, 0},
      {{{20.0f, 0}, {40.0f, 20}, {60.0f, 100}}, 30.0f, 10},
  };
  for (const auto& c : cases) EXPECT_EQ(interpolated_speed(thresholds(c.thresholds), c.t), c.speed) << c.t;
}

// Shares one FanLoopState across calls, so the five-reading temperature window carries over from
// one choose() to the next.
class ChooseTest : public testing::Test {
 protected:
  // The scheme is cast from an int, so values outside the enum can be tried. The thresholds are
  // fixed at 40→20 and 60→100.
  ChosenSpeed choose(int scheme, std::expected<float, std::string> reading = 50.0f) {
    v1::Fan fan;
    fan.set_scheme(static_cast<v1::FanScheme>(scheme));
    *fan.mutable_thresholds() = thresholds({{40.0f, 20}, {60.0f, 100}});
    // The reader runs only when the scheme needs a temperature; reads counts how many times that
    // happened.
    return choose_fan_speed(&fan, state, [&] {
      ++reads;
      return reading;
    });
  }

  FanLoopState state;
  int reads = 0;
};

TEST_F(ChooseTest, OnlyTheTemperatureSchemesReadTheTemperature) {
  // A null fan gives raw 0 and never calls the reader.
  EXPECT_EQ(choose_fan_speed(nullptr, state, [&] { return ++reads, 1.0f; }).raw, 0);
  // These values give 0 and no mean temperature, without reading.
  for (const int scheme : {0, 2, 5, -1}) {
    const auto chosen = choose(scheme);
    EXPECT_EQ(chosen.raw, 0) << scheme;
    EXPECT_FALSE(chosen.mean_temperature) << scheme;
  }
  EXPECT_EQ(choose(v1::FanOn).raw, 100);
  EXPECT_EQ(reads, 0);
  // At 50 °C, interpolation gives 60 and thresholds give 20 (only 40 is reached). These are the
  // only two reads in the test.
  const auto chosen = choose(v1::FanInterpolate);
  EXPECT_EQ(chosen.raw, 60);
  EXPECT_EQ(chosen.mean_temperature, 50.0f);
  EXPECT_EQ(choose(v1::FanThresholds).raw, 20);
  EXPECT_EQ(reads, 2);
}

// Seeds the window with a single 60. Each failed or non-finite reading after that gives raw 5 and
// is never added to the window, so the mean is still 60 at the end.
TEST_F(ChooseTest, AnUnreadableOrNonFiniteTemperatureGives5AndLeavesTheWindow) {
  choose(v1::FanInterpolate, 60.0f);
  for (const auto& reading :
       {std::expected<float, std::string>(std::unexpected("gone")), std::expected<float, std::string>(kNan),
        std::expected<float, std::string>(std::numeric_limits<float>::infinity())}) {
    const auto chosen = choose(v1::FanInterpolate, reading);
    EXPECT_EQ(chosen.raw, 5);
    EXPECT_TRUE(chosen.reading_failed);
    EXPECT_FALSE(chosen.mean_temperature);
  }
  EXPECT_EQ(state.temperature_window.mean(), 60.0f);
}

TEST_F(ChooseTest, TheTemperatureIsTheMeanOfTheLastFiveReadings) {
  for (int i = 0; i < 5; ++i) choose(v1::FanThresholds, 40.0f);
  // The window keeps only the last five readings, 40, 40, 40, 40, 60, so the mean is 220 / 5 = 44.
  EXPECT_EQ(choose(v1::FanThresholds, 60.0f).mean_temperature, 44.0f);
}

// Four zeros fill four slots of the window. Each 100 then pushes out a zero until the window holds
// five 100s: 100/5 = 20, then 40, 60, 80, and 100.
TEST(SmoothFanSpeed, AChangeReachesTheFanOverFiveTicks) {
  FanLoopState state;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(smooth_fan_speed(0, state), 0);
  std::vector<int> speeds;
  for (int i = 0; i < 6; ++i) speeds.push_back(smooth_fan_speed(100, state));
  EXPECT_EQ(speeds, (std::vector<int>{20, 40, 60, 80, 100, 100}));
  EXPECT_EQ(smooth_fan_speed(255, state), 131);  // (4 * 100 + 255) / 5, truncated
}

// The tick against a real store and a /sys fixture tree.
class FanTickTest : public testing::Test {
 protected:
  static constexpr const char* kChassis = "c0lrpqun8s3m99789sgg";

  // The loop takes its log target, the chassis ids it accepts, the config field compared against
  // them, the label used in temperature lines, and a hand-over callback. The callback records
  // every speed and fails while fail_hand_over is set.
  FanTickTest() {
    config_db = configdb::ConfigDb::open(dir / "config.db").value();
    loop = FanLoop{"brenvo_agent::controller::hardware::test",
                   {kChassis},
                   &v1::Config::chassis_type_id,
                   "chassis fan",
                   [this](std::uint8_t speed) -> std::expected<void, std::string> {
                     handed.push_back(speed);
                     if (fail_hand_over) return std::unexpected(std::string("bus gone"));
                     return {};
                   }};
  }

  // Stores the desired config and then makes it current. With no scheme the config has no fan
  // section at all.
  void store(const std::string& type_id, std::optional<int> scheme) {
    v1::Config config;
    config.set_id("c" + std::to_string(++configs));
    config.set_chassis_type_id(type_id);
    if (scheme) {
      config.mutable_fan()->set_scheme(static_cast<v1::FanScheme>(*scheme));
      *config.mutable_fan()->mutable_thresholds() = thresholds({{40.0f, 20}, {60.0f, 100}});
    }
    ASSERT_TRUE(config_db->store_desired_config(config));
    ASSERT_TRUE(config_db->store_current_config_id(config.id()));
  }

  // Writes millidegrees, so "50000\n" reads as 50.0 °C in the log lines.
  void set_temperature(const std::string& millidegrees) {
    const auto path = dir.path() / "sys/class/thermal/thermal_zone0/temp";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << millidegrees;
  }

  void tick() {
    run_fan_tick(loop, state, *config_db, [this] { return platform::read_cpu_temperature(dir.path() / "sys"); });
  }

  // Keeps only the loop's own target, dropping what the store logs.
  std::vector<std::string> messages() const {
    std::vector<std::string> result;
    for (const auto& record : log.records()) {
      if (record.target == loop.log_target) result.push_back(record.message);
    }
    return result;
  }

  test_support::LogCapture log;
  test_support::TempDir dir;
  std::shared_ptr<configdb::ConfigDb> config_db;
  FanLoop loop;
  FanLoopState state;
  std::vector<int> handed;
  bool fail_hand_over = false;
  int configs = 0;
};

TEST_F(FanTickTest, DoesNothingWithoutAConfigurationOrForOtherHardware) {
  tick();
  // Ids one character short and one character long must both be ignored, with no log and no
  // hand-over.
  store(std::string(kChassis).substr(0, 19), v1::FanOn);
  tick();
  store(std::string(kChassis) + "x", v1::FanOn);
  tick();
  EXPECT_TRUE(handed.empty());
  EXPECT_TRUE(messages().empty());
  EXPECT_FALSE(state.last_set_speed);
}

// Ticks one and two both choose FanOn; the smoothed 100 is unchanged on the second tick, so
// nothing is handed over. The last config has no fan section, which gives raw 0, and the line
// without a temperature omits the label.
TEST_F(FanTickTest, HandsOverOnlyChangedSpeedsAndSaysWhy) {
  store(kChassis, v1::FanOn);
  tick();
  tick();
  store(kChassis, v1::FanInterpolate);
  set_temperature("50000\n");
  tick();
  store(kChassis, std::nullopt);
  tick();
  EXPECT_EQ(handed, (std::vector<int>{100, 86, 65}));  // means of 100 100 60, then of 100 100 60 0
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "Setting fan speed to 100%",
                            "Setting chassis fan speed to 86% for mean system temp 50.0°C",
                            "Setting fan speed to 65%",
                        }));
}

// No thermal file is written, so the reading fails and the fresh window yields the raw 5.
TEST_F(FanTickTest, AnUnreadableTemperatureIsWarnedAbout) {
  store(kChassis, v1::FanThresholds);
  tick();
  EXPECT_EQ(handed, std::vector<int>{5});
  EXPECT_TRUE(log.contains(log::Level::Warn, "Setting chassis fan speed to 5% after failing to read system temp"));
}

// A failed hand-over does not record last_set_speed, so ticks two and three retry 100. Tick four
// finds 100 already set and hands over nothing, which leaves three entries.
TEST_F(FanTickTest, AFailedHandOverIsRetriedUntilItSucceeds) {
  store(kChassis, v1::FanOn);
  fail_hand_over = true;
  tick();
  tick();
  fail_hand_over = false;
  tick();
  tick();
  EXPECT_EQ(handed, (std::vector<int>{100, 100, 100}));
  EXPECT_EQ(state.last_set_speed, 100);
  EXPECT_TRUE(log.contains(log::Level::Error, "Failed setting fan speed: bus gone"));
}

}  // namespace
}  // namespace brenvo_agent::controller::hardware
