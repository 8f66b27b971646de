#include "controller/hardware/megalithic/megalithic_controller.hpp"

#include <gtest/gtest.h>
#include <linux/gpio.h>

#include <cerrno>
#include <fstream>

#include "controller/hardware/megalithic/chassis_fan.hpp"
#include "controller/hardware/megalithic/ident_led.hpp"
#include "support/config_store.hpp"
#include "support/fake_gpio_chip.hpp"
#include "support/log_capture.hpp"
#include "support/lua_script.hpp"
#include "support/one_pass_clock.hpp"
#include "support/recording_threads.hpp"
#include "support/temp_dir.hpp"
#include "support/unemulated_ioctl.hpp"

namespace brenvo_agent::controller::hardware::megalithic {
namespace {

namespace v1 = brenvo::agent::v1;
using Log = std::vector<std::string>;

// Lines are compared up to their traceback; the whole line form is pinned in
// LuaErrorLines.
using test_support::first_lines;

// One of the four chassis ids that select both loops.
constexpr const char* kChassis = "c0lrufmn8s3m99789sjg";

// One identify-LED update on the fake chip, from opening it to closing it.
Log update_writing(int value) {
  return {"chip info", "request lines=1 offset=12 flags=2 default=0 consumer=periphery:read()",
          "set " + std::to_string(value), "release line", "close chip"};
}

// Concatenates n copies of one sequence, for ticks that repeat the same update.
Log times(int n, const Log& once) {
  Log result;
  for (int i = 0; i < n; ++i) result.insert(result.end(), once.begin(), once.end());
  return result;
}

class MegalithicTest : public testing::Test {
 protected:
  // Every call stores a new config id. By default the fan is FanOn with a single threshold, 40→30.
  void configure(const std::string& chassis_type_id, std::optional<int> indicator_led = std::nullopt,
                 std::optional<int> scheme = v1::FanOn) {
    v1::Config config;
    config.set_id("c" + std::to_string(++configs_));
    config.set_chassis_type_id(chassis_type_id);
    if (indicator_led) config.set_indicator_led(static_cast<v1::IndicatorLed>(*indicator_led));
    if (scheme) {
      config.mutable_fan()->set_scheme(static_cast<v1::FanScheme>(*scheme));
      auto* threshold = config.mutable_fan()->add_thresholds();
      threshold->set_temp_c(40.0f);
      threshold->set_speed_pct(30);
    }
    store.make_current(config);
  }

  void led_tick() { run_ident_led_tick(store.db(), devices, "/dev/gpio0"); }
  void fan_tick() {
    run_fan_tick(fan, fan_state, store.db(), [this] { return temperature; });
  }

  Log messages(log::Level level) const { return logs.messages(level); }
  Log all_messages() const { return logs.lines(); }

  test_support::ConfigStore store;
  test_support::LogCapture logs;  // after the store, whose opening is no concern here
  // 54 lines, so offset 12 exists on this chip.
  std::shared_ptr<test_support::FakeGpioChip> chip = std::make_shared<test_support::FakeGpioChip>("/dev/gpio0", 54);
  lua::periphery::Devices devices{chip};
  // fan_state persists across fan_tick calls, so the smoothing window carries between them.
  FanLoop fan = chassis_fan_loop();
  FanLoopState fan_state;
  std::expected<float, std::string> temperature = 50.0f;

 private:
  int configs_ = 0;
};

TEST_F(MegalithicTest, TheLedIsOnForBlinkingAndLitAndOffOtherwise) {
  struct Case {
    std::optional<int> indicator_led;
    int value;
  };
  // Only the values 0 and 1 light the LED. Unset, 2, and the out-of-range values 7 and -1 all
  // write 0.
  const Case cases[] = {{std::nullopt, 0}, {0, 1}, {1, 1}, {2, 0}, {7, 0}, {-1, 0}};
  for (const auto& c : cases) {
    configure(kChassis, c.indicator_led);
    // Cleared before each case, so the comparison covers one update.
    chip->log.clear();
    led_tick();
    EXPECT_EQ(chip->log, update_writing(c.value)) << c.indicator_led.value_or(-100);
  }
  EXPECT_EQ(chip->open_count(), 0u);
}

// Unlike the fan, the LED is written again on every tick even when its state is unchanged, and
// each write logs its own trace line.
TEST_F(MegalithicTest, TheLedIsWrittenOnEveryTick) {
  configure(kChassis, v1::IledLit);
  for (int i = 0; i < 3; ++i) led_tick();
  EXPECT_EQ(chip->log, times(3, update_writing(1)));
  EXPECT_EQ(messages(log::Level::Trace), (Log{"set_ident_led(true)", "set_ident_led(true)", "set_ident_led(true)"}));
}

TEST_F(MegalithicTest, EachOfTheFourChassisTypesIsSelected) {
  // Each id gets a fresh FanLoopState, so a FanOn tick yields a full 100 for every selected type.
  for (const auto type_id :
       {"c0lrt9un8s3m99789shg", "c0lru7mn8s3m99789sig", "c0lrufmn8s3m99789sjg", "c0lrukun8s3m99789skg"}) {
    configure(type_id, v1::IledLit);
    chip->log.clear();
    led_tick();
    EXPECT_EQ(chip->log, update_writing(1)) << type_id;
    FanLoopState state;
    run_fan_tick(fan, state, store.db(), [] { return 50.0f; });
    EXPECT_EQ(state.last_set_speed, 100) << type_id;
  }
}

// Any other identifier leaves the chip, the log and the fan loop's windows
// untouched: the first matching fan tick afterwards is still a full 100.
TEST_F(MegalithicTest, NoOtherChassisTypeTouchesAnything) {
  const std::string others[] = {
      "c0lrufmn8s3m99789sj",    // 19 characters
      "c0lrufmn8s3m99789sjgx",  // 21 characters
      "C0LRUFMN8S3M99789SJG",   // other case
      "c0lrufmn8s3m99789sjg ",  // trailing space
      "c0lrpqun8s3m99789sgg",   // the BitScope blade chassis
      "",
  };
  for (const auto& other : others) {
    configure(other, v1::IledLit);
    led_tick();
    fan_tick();
    EXPECT_TRUE(chip->log.empty()) << other;
    // Not even a trace line is logged for an id that does not match.
    EXPECT_EQ(all_messages(), Log{}) << other;
    EXPECT_FALSE(fan_state.last_set_speed) << other;
  }
  // Indicator unset, FanOn. A 100 here shows that none of the earlier misses pushed anything into
  // fan_state's window.
  configure(kChassis);
  fan_tick();
  EXPECT_EQ(fan_state.last_set_speed, 100);
}

TEST_F(MegalithicTest, NothingHappensWithoutAConfiguration) {
  led_tick();
  fan_tick();
  EXPECT_TRUE(chip->log.empty());
  EXPECT_EQ(all_messages(), Log{});
}

TEST_F(MegalithicTest, AFailedWriteIsLoggedWithTheStateBeingSetAndIsNoFailureOfTheUpdate) {
  // Called directly, ident_led still returns success when the write fails; the failure is only
  // logged, naming "on" or "off".
  chip->errno_for["set"] = EIO;
  for (const bool on : {true, false}) {
    EXPECT_TRUE(ident_led(devices, "/dev/gpio0", on ? v1::IledLit : v1::IledOff));
  }
  configure(kChassis, v1::IledLit);
  led_tick();
  EXPECT_EQ(
      first_lines(messages(log::Level::Error)),
      (Log{"Failed setting indicator LED on: runtime error: Ioctl to set line value failed: EIO: Input/output error",
           "Failed setting indicator LED off: runtime error: Ioctl to set line value failed: EIO: Input/output error",
           "Failed setting indicator LED on: runtime error: Ioctl to set line value failed: EIO: Input/output error"}));
  for (const auto& record : logs.records()) {
    if (record.level == log::Level::Error) {
      // Errors go to the ident_led sub-target rather than the controller's target.
      EXPECT_EQ(record.target, "brenvo_agent::controller::hardware::megalithic::ident_led");
    }
  }
  EXPECT_EQ(chip->open_count(), 0u);
}

// A chip with only 12 lines. The failure is not remembered: every tick tries again and logs again,
// and the chip is still closed each time.
TEST_F(MegalithicTest, AChipWithoutLine12FailsTheUpdateOnEveryTick) {
  auto small = std::make_shared<test_support::FakeGpioChip>("/dev/gpio0", 12);
  devices = lua::periphery::Devices{small};
  configure(kChassis, v1::IledLit);
  led_tick();
  led_tick();
  EXPECT_EQ(first_lines(messages(log::Level::Error)),
            (Log{"Failed setting ident LED: runtime error: Offset 12 is out of range",
                 "Failed setting ident LED: runtime error: Offset 12 is out of range"}));
  EXPECT_EQ(small->open_count(), 0u);
}

// The chassis fan's speed is only logged, with the chassis wording where the line
// names the temperature or its failure.
TEST_F(MegalithicTest, TheChassisFanLogsItsSpeedOncePerChange) {
  // FanOn logs 100 once, and the repeat is silent. FanThresholds at 50 reaches 40→30, and the
  // window 100, 100, 30 averages to 76. The failed read gives raw 5, which the warning names,
  // while the debug line carries the smoothed (100+100+30+5)/4 = 58.
  configure(kChassis, std::nullopt, v1::FanOn);
  fan_tick();
  fan_tick();
  configure(kChassis, std::nullopt, v1::FanThresholds);
  fan_tick();
  temperature = std::unexpected(std::string("no sensor"));
  fan_tick();
  EXPECT_EQ(messages(log::Level::Debug),
            (Log{"Setting fan speed to 100%", "Setting chassis fan speed to 76% for mean system temp 50.0°C",
                 "Setting fan speed to 58%"}));
  EXPECT_EQ(messages(log::Level::Warn), Log{"Setting chassis fan speed to 5% after failing to read system temp"});
  // The chassis fan loop never touches the chip.
  EXPECT_TRUE(chip->log.empty());
}

class MegalithicControllerTest : public testing::Test {
 protected:
  // With dev set to /run/test-dev, the controller's chip path is /run/test-dev/gpio0, the same
  // name the fake chip answers to. The config is FanOn with no indicator_led, so the LED is
  // written 0.
  MegalithicControllerTest() {
    env.paths.dev = "/run/test-dev";
    env.paths.sys = dir.path() / "sys";
    env.devices = chip;
    env.clock = &clock;
    env.threads = &threads;
    v1::Config config;
    config.set_id("c1");
    config.set_chassis_type_id(kChassis);
    config.mutable_fan()->set_scheme(v1::FanOn);
    store.make_current(config);
  }

  // Cut to first lines, so the traceback is left out of the comparison.
  Log failures(const std::string& prefix) const {
    Log result;
    for (const auto& record : logs.records()) {
      if (record.message.starts_with(prefix)) result.push_back(record.message);
    }
    return first_lines(result);
  }

  test_support::TempDir dir;
  test_support::ConfigStore store;
  test_support::LogCapture logs;
  std::shared_ptr<test_support::FakeGpioChip> chip =
      std::make_shared<test_support::FakeGpioChip>("/run/test-dev/gpio0", 54);
  test_support::OnePassClock clock;
  test_support::RecordingThreads threads;
  platform::AgentEnv env;
};

TEST_F(MegalithicControllerTest, StartSpawnsTheChassisFanAndThenTheIdentLedOnTheEnvironmentsChip) {
  MegalithicController controller(env, store.shared());
  ASSERT_TRUE(controller.start());
  EXPECT_TRUE(logs.contains(log::Level::Trace, "start()"));
  // Thread 0 is the fan and thread 1 the LED. The fan only logs and leaves the chip untouched; a
  // single LED update then follows.
  ASSERT_EQ(threads.started(), 2u);
  threads.run(0);
  EXPECT_TRUE(chip->log.empty());
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Setting fan speed to 100%"));
  threads.run(1);
  EXPECT_EQ(chip->log, update_writing(0));
}

// The kernel's own failures, on a /dev root without a chip and with a regular
// file in the chip's place.
TEST_F(MegalithicControllerTest, AMissingChipFailsEveryUpdate) {
  // Real device calls on a dev directory that does not exist. The failure is not cached, so two
  // runs give two identical lines.
  env.paths.dev = dir.path() / "dev";
  env.devices = std::make_shared<platform::LinuxDeviceIo>();
  MegalithicController controller(env, store.shared());
  ASSERT_TRUE(controller.start());
  threads.run(1);
  threads.run(1);
  const std::string missing = "Failed setting ident LED: runtime error: No such file or directory (os error 2)";
  EXPECT_EQ(failures("Failed setting"), (Log{missing, missing}));
}

TEST_F(MegalithicControllerTest, ARegularFileInThePlaceOfTheChipIsNoGpioChip) {
  env.paths.dev = dir.path() / "dev";
  env.devices = std::make_shared<platform::LinuxDeviceIo>();
  // A regular file stands where the chip should be, so the chip-info ioctl fails with ENOTTY. The
  // test is skipped when test_support::unemulated_ioctl flags this ioctl on the node.
  std::filesystem::create_directories(env.paths.dev);
  const auto node = env.paths.dev / "gpio0";
  std::ofstream(node) << "not a chip";
  BRENVO_SKIP_IF(test_support::unemulated_ioctl(node.c_str(), GPIO_GET_CHIPINFO_IOCTL, "GPIO_GET_CHIPINFO_IOCTL"));
  MegalithicController controller(env, store.shared());
  ASSERT_TRUE(controller.start());
  threads.run(1);
  EXPECT_EQ(failures("Failed setting"),
            Log{"Failed setting ident LED: runtime error: Ioctl to get chip info failed: ENOTTY: Inappropriate ioctl "
                "for device"});
}

}  // namespace
}  // namespace brenvo_agent::controller::hardware::megalithic
