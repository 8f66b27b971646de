#pragma once
// A blade driver on the fake controller, and the texts its failures are compared by.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>

#include "hardware/bitscope/bitscope.hpp"
#include "support/fake_blade_controller.hpp"
#include "support/lua_script.hpp"
#include "support/skip.hpp"

namespace brenvo_agent::hardware::bitscope {

using test_support::FakeBladeController;
using Command = FakeBladeController::Command;
using Fault = FakeBladeController::Fault;
using namespace std::chrono_literals;

// The fake answers in microseconds, but a loaded machine (a sanitizer build running
// the suite in parallel) can hold its thread back for milliseconds: exchanges that
// are meant to succeed get a time-out no scheduler delay reaches.
inline constexpr std::uint32_t kTimeoutMs = 250;
// For cases whose point is a controller that stays silent, so that each missing
// character costs little. Whatever arrives before the silence must still come in
// time, so this is not made smaller.
inline constexpr std::uint32_t kSilenceTimeoutMs = 20;

// What a failed assert in the script gives, once the line number is taken out.
inline constexpr const char* kAssertionFailed = "runtime error: brenvo.hardware.bitscope:N: assertion failed!";

// The first line of an error text, with the script's line number replaced by N.
inline std::string failure_line(const std::string& text) {
  static const std::regex position("brenvo\\.hardware\\.bitscope:[0-9]+:");
  return std::regex_replace(test_support::first_line(text), position, "brenvo.hardware.bitscope:N:");
}

inline std::string failure_text(const lua::Error& error) { return failure_line(error.text); }

template <typename T>
std::string failure_text(const std::expected<T, lua::Error>& result) {
  return result ? "<no error>" : failure_text(result.error());
}

class BladeTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(blade.path().empty());
    BRENVO_SKIP_IF(blade.termios2_unavailable());
  }

  // A driver on `controller` (the fixture's own by default).
  static std::optional<Driver> open_driver(const FakeBladeController& controller,
                                           std::optional<std::uint32_t> timeout_ms = kTimeoutMs) {
    auto opened = Driver::open(lua::periphery::Devices::system(), controller.path(), timeout_ms);
    EXPECT_TRUE(opened) << opened.error().text;
    if (!opened) return std::nullopt;
    return std::move(*opened);
  }
  std::optional<Driver> open_driver(std::optional<std::uint32_t> timeout_ms = kTimeoutMs) {
    return open_driver(blade, timeout_ms);
  }

  FakeBladeController blade;
};

}  // namespace brenvo_agent::hardware::bitscope
