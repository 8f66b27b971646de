// The toggle and fan tasks of the Sixfab controller, tick by tick, against a real
// configuration store and a fake HAT; the kernel's own failures on real files.
#include "controller/hardware/sixfab/sixfab_controller.hpp"

#include <gtest/gtest.h>
#include <linux/i2c-dev.h>

#include <fstream>

#include "configdb/raw_store.hpp"
#include "controller/hardware/sixfab/fan_hand_over.hpp"
#include "controller/hardware/sixfab/metrics_toggle.hpp"
#include "hardware/sixfab/fake_hat.hpp"
#include "support/config_store.hpp"
#include "support/jump_clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/unemulated_ioctl.hpp"

namespace brenvo_agent::controller::hardware::sixfab {
namespace {

using ::brenvo_agent::hardware::sixfab::test::FakeHat;
using Settings = std::vector<std::pair<std::uint8_t, std::uint8_t>>;

// A std::string copy of kHatTypeId, so the tests can cut it with substr and extend it for near
// misses.
const std::string kSixfab(kHatTypeId);
constexpr const char* kEnabled = "Enabled SixFab metrics collection";
constexpr const char* kDisabled = "Disabled SixFab metrics collection";

class SixfabTest : public testing::Test {
 protected:
  // The fake bus serves as the environment's devices, and the fan loop takes its HatBus from this
  // environment.
  SixfabTest() {
    env.devices = bus;
    env.clock = &clock;
    env.paths.sys = dir.path() / "sys";
    loop = sixfab_fan_loop(HatBus::from(env));
  }

  // Each call stores a new config id. With fan_on false there is no fan section.
  void make_current(const std::string& hat_type_id, bool fan_on = true) {
    v1::Config config;
    config.set_id("c" + std::to_string(++configs));
    config.set_hat_type_id(hat_type_id);
    if (fan_on) config.mutable_fan()->set_scheme(v1::FanOn);
    store.make_current(config);
  }

  void toggle() { toggle_metrics(store.db(), *enabled); }
  void fan_tick() {
    run_fan_tick(loop, state, store.db(), [] { return std::expected<float, std::string>(45.0f); });
  }

  // The records of the controller's tasks (the store logs its opening too).
  std::size_t own_lines() const {
    std::size_t n = 0;
    // Adds each bool comparison as 0 or 1.
    for (const auto& r : logs.records()) n += r.target == "brenvo_agent::controller::hardware::sixfab";
    return n;
  }

  std::size_t count(log::Level level, const std::string& message) const {
    std::size_t n = 0;
    for (const auto& r : logs.records()) {
      n += r.level == level && r.message == message && r.target == "brenvo_agent::controller::hardware::sixfab";
    }
    return n;
  }

  test_support::LogCapture logs;
  test_support::TempDir dir;
  test_support::ConfigStore store;
  std::shared_ptr<test_support::FakeI2cBus> bus = std::make_shared<test_support::FakeI2cBus>("/dev/i2c-1");
  // Records each setting as a pair and refuses those listed in refused_settings. A zero speed
  // sends only {0x31, 2}; any other speed sends {0x31, 1} and then {0x14, speed}.
  FakeHat hat{bus};
  test_support::JumpClock clock;
  platform::AgentEnv env;
  std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(false);
  FanLoop loop;
  FanLoopState state;
  int configs = 0;
};

TEST_F(SixfabTest, TheToggleFollowsTheHatTypeAndLogsEachChangeOnce) {
  toggle();  // no configuration yet: silent
  EXPECT_FALSE(*enabled);
  EXPECT_EQ(own_lines(), 0u);

  const struct {
    std::string hat_type_id;
    bool enabled;
  } steps[] = {{kSixfab, true}, {kSixfab, true}, {"c5d549vqrh9ga1fc4ddg", false}, {"", false}, {kSixfab, true}};
  for (const auto& step : steps) {
    make_current(step.hat_type_id);
    toggle();
    EXPECT_EQ(*enabled, step.enabled) << step.hat_type_id;
  }
  EXPECT_EQ(count(log::Level::Info, kEnabled), 2u);
  EXPECT_EQ(count(log::Level::Info, kDisabled), 1u);
  EXPECT_EQ(own_lines(), 3u);
}

// The identifier must match all 20 characters exactly; a miss switches collection
// off and leaves the fan and its loop state alone.
TEST_F(SixfabTest, OnlyTheExactIdentifierSelectsTheHat) {
  std::string upper = kSixfab;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The near misses are one character short, one character long, upper case, a changed last
  // character, and a trailing space. Each starts with the flag set, so each logs "Disabled": five
  // lines.
  for (const auto& near : {kSixfab.substr(0, 19), kSixfab + "g", upper, kSixfab.substr(0, 19) + "G", kSixfab + " "}) {
    enabled->store(true);
    make_current(near);
    toggle();
    fan_tick();
    EXPECT_FALSE(*enabled) << near;
    EXPECT_TRUE(bus->log.empty()) << near;
    EXPECT_FALSE(state.last_set_speed) << near;
  }
  EXPECT_EQ(count(log::Level::Info, kDisabled), 5u);
  EXPECT_EQ(own_lines(), 5u);

  make_current(kSixfab);
  toggle();
  fan_tick();
  EXPECT_TRUE(*enabled);
  EXPECT_EQ(state.last_set_speed, 100);
  // A fresh state gives 100 at once, sent as the mode setting followed by the speed setting.
  EXPECT_EQ(hat.settings, (Settings{{0x31, 1}, {0x14, 100}}));
}

TEST_F(SixfabTest, AConfigurationThatCannotBeLoadedKeepsTheFlag) {
  test_support::TempDir broken;
  {
    // Leaves the current id pointing at c1, whose stored value cannot be loaded.
    test_support::RawStore raw(broken / "config.db", true);
    raw.put("default", "kcurrentConfigID", "c1");
    raw.put("configs", "kc1", "\xff\xff");
  }
  auto config_db = configdb::ConfigDb::open(broken / "config.db").value();
  for (const bool before : {false, true}) {
    enabled->store(before);
    toggle_metrics(*config_db, *enabled);
    EXPECT_EQ(*enabled, before);
  }
  EXPECT_EQ(count(log::Level::Error, "Failed loading current config: Value not compatible"), 2u);
  EXPECT_EQ(own_lines(), 2u);
}

TEST_F(SixfabTest, AHandOverTurnsTheFanOffForZeroAndOnThenToTheSpeedOtherwise) {
  const struct {
    const char* name;
    std::uint8_t speed;
    std::vector<std::uint8_t> refused;
    Settings sent;
    std::expected<void, std::string> result;
  } cases[] = {
      {"off", 0, {}, {{0x31, 2}}, {}},
      {"on at 60", 60, {}, {{0x31, 1}, {0x14, 60}}, {}},
      {"above 100", 150, {}, {{0x31, 1}, {0x14, 150}}, {}},
      {"mode refused: no speed", 60, {0x31}, {{0x31, 1}, {0x31, 1}}, std::unexpected("Received unexpected start byte")},
      {"speed refused", 60, {0x14}, {{0x31, 1}, {0x14, 60}, {0x14, 60}},
       std::unexpected("Received unexpected start byte")},
      {"off refused", 0, {0x31}, {{0x31, 2}, {0x31, 2}}, std::unexpected("Received unexpected start byte")},
  };
  for (const auto& c : cases) {
    hat.settings.clear();
    hat.refused_settings = c.refused;
    bus->log.clear();
    EXPECT_EQ(hand_over_fan_speed(HatBus::from(env), c.speed), c.result) << c.name;
    EXPECT_EQ(hat.settings, c.sent) << c.name;
    // Every hand-over opens the bus and closes it again, even when it fails.
    EXPECT_EQ(bus->log.front(), "open /dev/i2c-1") << c.name;
    EXPECT_EQ(bus->log.back(), "close") << c.name;
    EXPECT_EQ(bus->open_count(), 0u) << c.name;
  }
}

// Tick one logs its speed and then the refusal, without recording the speed. Tick two retries and
// logs again, and succeeds. Tick three sees 100 already set and sends nothing.
TEST_F(SixfabTest, AFailedHandOverIsLoggedAndTriedAgainOnTheNextTick) {
  make_current(kSixfab);
  hat.refused_settings = {0x31};
  fan_tick();
  hat.refused_settings.clear();
  fan_tick();
  fan_tick();
  EXPECT_EQ(count(log::Level::Debug, "Setting fan speed to 100%"), 2u);
  EXPECT_EQ(count(log::Level::Error, "Failed setting fan speed: Received unexpected start byte"), 1u);
  EXPECT_EQ(hat.settings, (Settings{{0x31, 1}, {0x31, 1}, {0x31, 1}, {0x14, 100}}));
  EXPECT_EQ(state.last_set_speed, 100);
}

// Each task body is run on the test's thread; the clock ends it at its first wait.
class HeldThreads : public runtime::ThreadFactory {
 public:
  using runtime::ThreadFactory::start;
  // Keeps the body without running it. The returned Thread wraps a fresh stop_source.
  std::expected<runtime::Thread, util::IoError> start(std::function<void(std::stop_token)> body,
                                                      runtime::ThreadOptions) override {
    bodies.push_back(std::move(body));
    return runtime::Thread(std::stop_source{});
  }
  std::vector<std::function<void(std::stop_token)>> bodies;
};

class EndingClock : public runtime::Clock {
 public:
  time_point now() override { return {}; }
  // Throws at the first wait, so a body run on the test's thread stops after its first pass.
  void sleep_until(time_point) override { throw std::runtime_error("end of the task"); }
  void sleep_until(time_point deadline, std::stop_token) override { sleep_until(deadline); }
};

TEST_F(SixfabTest, StartSpawnsTheToggleAndThenTheFan) {
  HeldThreads threads;
  EndingClock ending;
  env.threads = &threads;
  env.clock = &ending;
  make_current(kSixfab);
  SixfabController controller(store.shared(), enabled, env);
  ASSERT_TRUE(controller.start());
  EXPECT_EQ(count(log::Level::Trace, "start()"), 1u);
  ASSERT_EQ(threads.bodies.size(), 2u);

  // The toggle task runs one toggle before its first wait: the flag is set and "Enabled" is
  // logged, while the bus stays untouched.
  threads.bodies[0](std::stop_token{});
  EXPECT_TRUE(*enabled);
  EXPECT_EQ(count(log::Level::Info, kEnabled), 1u);
  EXPECT_TRUE(bus->log.empty());

  threads.bodies[1](std::stop_token{});  // ends in the fan command's first wait
  EXPECT_EQ(bus->plain_writes.size(), 1u);
  // Only the mode setting reaches the HAT, and the bus is closed again even though the body
  // stopped mid-hand-over.
  EXPECT_EQ(hat.settings, (Settings{{0x31, 1}}));
  EXPECT_EQ(bus->open_count(), 0u);
}

// The real device calls against files: every tick fails the same way, since the
// speed never counts as handed over.
TEST(SixfabKernel, AMissingBusOrAFileThatIsNoBusFailsEveryHandOver) {
  test_support::LogCapture logs;
  test_support::TempDir dir;
  test_support::ConfigStore store;
  v1::Config config;
  config.set_id("c1");
  config.set_hat_type_id(std::string(kHatTypeId));
  config.mutable_fan()->set_scheme(v1::FanOn);
  store.make_current(config);
  platform::AgentEnv env;
  // The dev root has no i2c-1, so real device calls fail with ENOENT.
  env.paths.dev = dir.path();
  test_support::JumpClock clock;
  env.clock = &clock;
  const auto failures = [&] {
    std::size_t n = 0;
    for (const auto& r : logs.records()) n += r.level == log::Level::Error;
    return n;
  };
  // Each call uses a fresh loop and state. No hand-over succeeds, so last_set_speed stays unset
  // and each of the three ticks retries and logs one error.
  const auto run_ticks = [&] {
    FanLoop loop = sixfab_fan_loop(HatBus::from(env));
    FanLoopState state;
    for (int i = 0; i < 3; ++i) run_fan_tick(loop, state, store.db(), [] { return 45.0f; });
  };

  run_ticks();
  EXPECT_EQ(failures(), 3u);
  for (const auto& r : logs.records()) {
    if (r.level == log::Level::Error) {
      EXPECT_EQ(r.message, "Failed setting fan speed: No such file or directory (os error 2)");
    }
  }

  // A regular file in the bus's place, so the I2C_SLAVE ioctl fails with ENOTTY.
  std::ofstream(dir / "i2c-1") << "not a bus";
  BRENVO_SKIP_IF(test_support::unemulated_ioctl((dir / "i2c-1").c_str(), I2C_SLAVE, "I2C_SLAVE"));
  // Counts only records logged after this point, leaving out the first round's failures.
  const std::size_t before = logs.records().size();
  run_ticks();
  const auto records = logs.records();
  std::size_t not_a_bus = 0;
  for (std::size_t i = before; i < records.size(); ++i) {
    not_a_bus += records[i].message == "Failed setting fan speed: ENOTTY: Inappropriate ioctl for device";
  }
  EXPECT_EQ(not_a_bus, 3u);
}

}  // namespace
}  // namespace brenvo_agent::controller::hardware::sixfab
