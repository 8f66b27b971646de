// The error lines of the hardware loops whose work runs in Lua carry the Lua
// error's whole text: its kind, its message and the traceback into the driver
// script, as the BitScope and reset lines do.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "controller/hardware/argon40/argon40_fan.hpp"
#include "controller/hardware/megalithic/ident_led.hpp"
#include "platform/device_io.hpp"
#include "support/config_store.hpp"
#include "support/fake_gpio_chip.hpp"
#include "support/fake_i2c_bus.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace brenvo_agent::controller::hardware {
namespace {

namespace v1 = brenvo::agent::v1;

// Uses fan scheme FanOn, so the fan loop has a nonzero speed to hand over without reading a
// temperature.
void make_current(test_support::ConfigStore& store, const std::string& hat, const std::string& chassis) {
  v1::Config config;
  config.set_id("c1");
  config.set_hat_type_id(hat);
  config.set_chassis_type_id(chassis);
  config.mutable_fan()->set_scheme(v1::FanOn);
  store.make_current(config);
}

// One tick of the Argon40 fan loop on `io`, the bus at `bus`.
void argon40_tick(test_support::ConfigStore& store, std::shared_ptr<platform::DeviceIo> io, const std::string& bus) {
  // Only the hat id selects the Argon40 loop; the chassis is left empty.
  make_current(store, std::string(argon40::kHatTypeId), "");
  // Opening must succeed even on an absent bus, so the logged error comes from the tick's
  // hand-over and not from the open.
  auto driver = brenvo_agent::hardware::argon40::Driver::open(lua::periphery::Devices{io}, bus);
  ASSERT_TRUE(driver) << driver.error().text;
  FanLoopState state;
  // A constant reader; FanOn never calls it.
  run_fan_tick(argon40::argon40_fan_loop(std::make_shared<brenvo_agent::hardware::argon40::Driver>(
                   std::move(*driver))),
               state, store.db(), [] { return 50.0f; });
}

// One tick of the Megalithic identify-LED loop on `io`, the chip at `chip`.
void ident_led_tick(test_support::ConfigStore& store, std::shared_ptr<platform::DeviceIo> io,
                    const std::string& chip) {
  // The hat is left empty, and this chassis id selects the Megalithic loop.
  make_current(store, "", "c0lrufmn8s3m99789sjg");
  megalithic::run_ident_led_tick(store.db(), lua::periphery::Devices{io}, chip);
}

TEST(LuaErrorLines, CarryTheKindTheMessageAndTheTraceback) {
  test_support::TempDir dir;
  const std::string absent = (dir.path() / "absent").string();
  // Real device calls, so an absent path produces the kernel's "No such file or directory".
  const auto kernel = std::make_shared<platform::LinuxDeviceIo>();
  const struct {
    const char* what;
    std::function<void(test_support::ConfigStore&)> tick;
    std::string first_line;  // the line up to the traceback
    const char* script;      // the chunk the traceback runs through
  } cases[] = {
      {"Argon40 fan, no bus", [&](auto& store) { argon40_tick(store, kernel, absent); },
       "Failed setting fan speed: runtime error: No such file or directory (os error 2)", "brenvo.hardware.argon40"},
      {"Argon40 fan, no device answering",
       [](auto& store) {
         auto bus = std::make_shared<test_support::FakeI2cBus>("/dev/i2c-1");
         // Makes the first bus transaction fail with EREMOTEIO, as though no device answered.
         bus->transaction_errno[0] = EREMOTEIO;
         argon40_tick(store, bus, "/dev/i2c-1");
       },
       "Failed setting fan speed: runtime error: EREMOTEIO: Remote I/O error", "brenvo.hardware.argon40"},
      {"Megalithic identify LED, no chip", [&](auto& store) { ident_led_tick(store, kernel, absent); },
       "Failed setting ident LED: runtime error: No such file or directory (os error 2)",
       "brenvo.hardware.megalithic"},
      {"Megalithic identify LED, no line 12",
       [](auto& store) { ident_led_tick(store, std::make_shared<test_support::FakeGpioChip>("/dev/gpio0", 12), "/dev/gpio0"); },
       "Failed setting ident LED: runtime error: Offset 12 is out of range", "brenvo.hardware.megalithic"},
      {"Megalithic indicator LED, write fails",
       [](auto& store) {
         auto chip = std::make_shared<test_support::FakeGpioChip>("/dev/gpio0", 54);
         // Fails every set-line-value call with EIO, so the error line names the LED state being
         // set.
         chip->errno_for["set"] = EIO;
         ident_led_tick(store, chip, "/dev/gpio0");
       },
       "Failed setting indicator LED off: runtime error: Ioctl to set line value failed: EIO: Input/output error",
       "brenvo.hardware.megalithic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::ConfigStore store;
    test_support::LogCapture logs;
    c.tick(store);
    // Each tick logs exactly one error line, which holds the whole Lua error.
    const auto errors = logs.messages(log::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    const std::string& line = errors[0];
    // The first line is followed directly by the traceback header. A later frame line, a tab then
    // the chunk name and a colon, shows the traceback runs through the driver script.
    EXPECT_TRUE(line.starts_with(c.first_line + "\nstack traceback:\n")) << line;
    EXPECT_NE(line.find(std::string("\n\t") + c.script + ":"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace brenvo_agent::controller::hardware
