#include "controller/hardware/argon40/argon40_controller.hpp"

#include <gtest/gtest.h>
#include <linux/i2c-dev.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "controller/hardware/argon40/argon40_fan.hpp"
#include "support/config_store.hpp"
#include "support/failing_allocations.hpp"
#include "support/failing_threads.hpp"
#include "support/fake_i2c_bus.hpp"
#include "support/log_capture.hpp"
#include "support/lua_script.hpp"
#include "support/one_pass_clock.hpp"
#include "support/recording_threads.hpp"
#include "support/temp_dir.hpp"
#include "support/unemulated_ioctl.hpp"

namespace brenvo_agent::controller::hardware::argon40 {
namespace {

using brenvo_agent::hardware::argon40::Driver;
using Log = std::vector<std::string>;

// Lines are compared up to their traceback; the whole line form is pinned in
// LuaErrorLines.
using test_support::first_lines;

Log write_of(int speed, const std::string& bus = "/dev/i2c-1") {
  return {"open " + bus, "slave 0x1a", "pec 0", "block-write 0x01 [" + std::to_string(speed) + "]", "close"};
}

v1::Config config_for(const std::string& hat_type_id, int scheme,
                      std::initializer_list<std::pair<float, int>> thresholds = {}) {
  static int configs = 0;
  v1::Config config;
  config.set_id("c" + std::to_string(++configs));
  config.set_hat_type_id(hat_type_id);
  config.mutable_fan()->set_scheme(static_cast<v1::FanScheme>(scheme));
  for (const auto& [temp_c, speed_pct] : thresholds) {
    auto* threshold = config.mutable_fan()->add_thresholds();
    threshold->set_temp_c(temp_c);
    threshold->set_speed_pct(speed_pct);
  }
  return config;
}

// The fan task's tick on a fake bus, a real store and a temperature the test sets.
class Argon40FanTest : public testing::Test {
 protected:
  void tick() {
    run_fan_tick(loop, state, store.db(), [this] { return temperature; });
  }
  Log messages(log::Level level) const { return logs.messages(level); }
  Log all_messages() const { return logs.lines(); }

  test_support::ConfigStore store;
  test_support::LogCapture logs;  // after the store, whose opening is no concern here
  std::shared_ptr<test_support::FakeI2cBus> bus = std::make_shared<test_support::FakeI2cBus>("/dev/i2c-1");
  FanLoop loop =
      argon40_fan_loop(std::make_shared<Driver>(Driver::open(lua::periphery::Devices{bus}, "/dev/i2c-1").value()));
  FanLoopState state;
  std::expected<float, std::string> temperature = 50.0f;
};

// Any other identifier leaves the bus, the log and the loop's windows untouched:
// the first matching tick afterwards still writes the full 100.
TEST_F(Argon40FanTest, OnlyTheExactHatTypeIdSelectsTheHat) {
  const std::string others[] = {
      "c5d549vqrh9ga1fc4dd",    // 19 characters
      "c5d549vqrh9ga1fc4ddgx",  // 21 characters
      "C5D549VQRH9GA1FC4DDG",   // other case
      "c5d549vqrh9ga1fc4ddg ",  // trailing space
      "c22b9mqo5ld9h3po1jcg",   // the UPS HAT
      "",
  };
  for (const auto& other : others) {
    store.make_current(config_for(other, v1::FanOn));
    tick();
    EXPECT_TRUE(bus->log.empty()) << other;
    EXPECT_EQ(all_messages(), Log{}) << other;
    EXPECT_FALSE(state.last_set_speed) << other;
  }
  store.make_current(config_for(std::string(kHatTypeId), v1::FanOn));
  tick();
  EXPECT_EQ(bus->log, write_of(100));
}

TEST_F(Argon40FanTest, TheFirstFanOnTickWrites100OnceAndLaterTicksNothing) {
  store.make_current(config_for(std::string(kHatTypeId), v1::FanOn));
  for (int i = 0; i < 4; ++i) tick();
  EXPECT_EQ(bus->log, write_of(100));
  EXPECT_EQ(messages(log::Level::Debug), Log{"Setting fan speed to 100%"});
  EXPECT_EQ(messages(log::Level::Trace), Log{"set_fan_speed(100%)"});
  for (const auto& record : logs.records()) {
    if (record.level == log::Level::Debug) {
      EXPECT_EQ(record.target, "brenvo_agent::controller::hardware::argon40");
    }
  }
}

TEST_F(Argon40FanTest, SpeedsAbove100ReachTheHatUnchanged) {
  store.make_current(config_for(std::string(kHatTypeId), v1::FanThresholds, {{40.0f, 250}}));
  tick();
  tick();
  EXPECT_EQ(bus->log, write_of(250));
  EXPECT_EQ(messages(log::Level::Debug), Log{"Setting fan speed to 250% for mean system temp 50.0°C"});
}

TEST_F(Argon40FanTest, AFailedWriteIsLoggedWithItsFailureAndTriedAgain) {
  store.make_current(config_for(std::string(kHatTypeId), v1::FanOn));
  bus->transaction_errno[0] = EREMOTEIO;
  tick();
  tick();
  tick();
  EXPECT_EQ(first_lines(messages(log::Level::Error)),
            Log{"Failed setting fan speed: runtime error: EREMOTEIO: Remote I/O error"});
  EXPECT_EQ(bus->log.size(), 10u);  // the failed write and its retry, nothing after
  EXPECT_EQ(state.last_set_speed, 100);
  EXPECT_EQ(bus->open_count(), 0u);
}

// The controller itself: what start() prepares and spawns, on the environment's
// devices and roots.
class Argon40ControllerTest : public testing::Test {
 protected:
  Argon40ControllerTest() {
    env.paths.dev = "/run/test-dev";
    env.paths.sys = dir.path() / "sys";
    env.devices = bus;
    env.clock = &clock;
    env.threads = &threads;
  }

  test_support::LogCapture logs;
  test_support::TempDir dir;
  test_support::ConfigStore store;
  std::shared_ptr<test_support::FakeI2cBus> bus = std::make_shared<test_support::FakeI2cBus>("/run/test-dev/i2c-1");
  test_support::OnePassClock clock;
  test_support::RecordingThreads threads{1};  // the driver's preparation runs, the fan task is kept
  platform::AgentEnv env;
};

TEST_F(Argon40ControllerTest, StartPreparesTheDriverWithoutAConfigurationAndSpawnsTheFanTask) {
  Argon40Controller controller(env, store.shared());
  ASSERT_TRUE(controller.start());
  EXPECT_TRUE(logs.contains(log::Level::Trace, "start()"));
  EXPECT_EQ(threads.started(), 1u);
  EXPECT_TRUE(bus->log.empty());
  store.make_current(config_for(std::string(kHatTypeId), v1::FanOn));
  threads.run(0);
  EXPECT_EQ(bus->log, write_of(100, "/run/test-dev/i2c-1"));
}

// Lua runs only on threads with the Lua stack: start() prepares the driver on one of
// its own, whatever thread calls it.
TEST_F(Argon40ControllerTest, StartFromAThreadWithTheDefaultStackPreparesTheDriver) {
  Argon40Controller controller(env, store.shared());
  std::expected<void, util::BoxedError> started;
  std::thread([&] { started = controller.start(); }).join();
  ASSERT_TRUE(started) << started.error().text;
  EXPECT_EQ(threads.started(), 1u);
  store.make_current(config_for(std::string(kHatTypeId), v1::FanOn));
  threads.run(0);
  EXPECT_EQ(bus->log, write_of(100, "/run/test-dev/i2c-1"));
}

// The preparation's thread comes from the environment's factory like every other
// task's: where none can be started, start() fails with the system's error.
TEST_F(Argon40ControllerTest, WithoutThreadsStartFailsBeforePreparingTheDriver) {
  test_support::FailingThreads no_threads;
  env.threads = &no_threads;
  Argon40Controller controller(env, store.shared());
  auto started = controller.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text, "Failed starting a thread: " + util::IoError::from_errno(EAGAIN).text());
  EXPECT_FALSE(logs.contains(log::Level::Error, "Failed spawning a task: "));  // no fan task was tried
}

TEST_F(Argon40ControllerTest, ABrokenScriptFailsStartAndSpawnsNothing) {
  Argon40Controller controller(env, store.shared(), "return {");
  auto started = controller.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text, "syntax error: brenvo.hardware.argon40:1: unexpected symbol near '<eof>'");
  EXPECT_EQ(threads.started(), 0u);
}

// Running out of memory while the driver is prepared on its Lua thread (here
// copying a bus path of 12 MiB) fails start() with what happened; the process goes on.
TEST_F(Argon40ControllerTest, RunningOutOfMemoryInThePreparationFailsStart) {
  env.paths.dev = "/" + std::string(size_t{12} << 20, 'd');
  Argon40Controller controller(env, store.shared());
  test_support::FailingAllocations out_of_memory(size_t{8} << 20);
  out_of_memory.release();
  auto started = controller.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text, "Task ended by an unexpected error: std::bad_alloc");
  EXPECT_EQ(threads.started(), 0u);
}

// The kernel's own failures, on a /dev root without a bus and with a regular file
// in the bus's place.
class Argon40KernelTest : public Argon40ControllerTest {
 protected:
  Argon40KernelTest() {
    env.paths.dev = dir.path() / "dev";
    env.devices = std::make_shared<platform::LinuxDeviceIo>();
    std::filesystem::create_directories(env.paths.dev);
    store.make_current(config_for(std::string(kHatTypeId), v1::FanOn));
  }

  Log failures_over_ticks(int ticks) {
    Argon40Controller controller(env, store.shared());
    EXPECT_TRUE(controller.start());
    for (int i = 0; i < ticks; ++i) threads.run(0);
    Log result;
    for (const auto& record : logs.records()) {
      if (record.message.starts_with("Failed setting")) result.push_back(record.message);
    }
    return first_lines(result);
  }
};

TEST_F(Argon40KernelTest, AMissingBusFailsEveryTick) {
  const std::string missing = "Failed setting fan speed: runtime error: No such file or directory (os error 2)";
  EXPECT_EQ(failures_over_ticks(3), (Log{missing, missing, missing}));
}

TEST_F(Argon40KernelTest, ARegularFileInThePlaceOfTheBusIsNoI2cDevice) {
  const auto node = env.paths.dev / "i2c-1";
  std::ofstream(node) << "not a bus";
  BRENVO_SKIP_IF(test_support::unemulated_ioctl(node.c_str(), I2C_SLAVE, "I2C_SLAVE"));
  EXPECT_EQ(failures_over_ticks(1), Log{"Failed setting fan speed: runtime error: ENOTTY: Inappropriate ioctl for device"});
}

}  // namespace
}  // namespace brenvo_agent::controller::hardware::argon40
