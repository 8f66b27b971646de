#pragma once
// A BitScope object whose serial line is the fake blade controller: the test
// environment's dev/serial0 links to the fake's pseudo-terminal. A real
// configuration database, a registry of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <string>

#include "controller/hardware/bitscope/bitscope_metrics.hpp"
#include "metrics/registry.hpp"
#include "support/bitscope_metrics.hpp"
#include "support/config_store.hpp"
#include "support/fake_blade_controller.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/provision_env.hpp"
#include "support/skip.hpp"

namespace brenvo_agent::controller::hardware::bitscope {

namespace v1 = ::brenvo::agent::v1;
using test_support::FakeBladeController;
using Command = FakeBladeController::Command;
using Fault = FakeBladeController::Fault;
using Registry = ::brenvo_agent::metrics::Registry;

inline constexpr const char* kBladeChassis = "c0lrpqun8s3m99789sgg";

struct BladeRig {
  BladeRig() {
    // A clock that stands still: a collection waits for its pass to end however
    // slow the machine, so the gauges it checks are the pass's.
    env.clock = &test_support::lasting_manual_clock();
    std::filesystem::create_directories(env.paths.dev);
    if (!blade.path().empty()) std::filesystem::create_symlink(blade.path(), env.paths.dev / "serial0");
    bitscope = test_support::bitscope_metrics(env, store.shared(), registry);
  }

  // Why the serial class cannot talk to the fake here, if it cannot.
  std::optional<std::string> unavailable() const {
    if (blade.path().empty()) return "no pseudo-terminal could be made";
    return blade.termios2_unavailable();
  }

  void make_current(const std::string& chassis) {
    v1::Config config;
    config.set_id("config-" + std::to_string(++configs_));
    config.set_chassis_type_id(chassis);
    store.make_current(config);
  }

  // Every gathered gauge by name.
  std::map<std::string, double> gauges() const {
    std::map<std::string, double> values;
    for (const auto& family : registry->gather()) values[family.name] = family.metrics.at(0).gauge.value_or(-1);
    return values;
  }

  size_t count_logs(log::Level level, const std::string& prefix) const {
    size_t n = 0;
    for (const auto& r : logs.records()) n += r.level == level && r.message.starts_with(prefix);
    return n;
  }

  test_support::LogCapture logs;
  test_support::TempDir root;
  platform::AgentEnv env = test_support::provision_env(root);
  test_support::ConfigStore store;
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  FakeBladeController blade;
  std::shared_ptr<BitScopeMetrics> bitscope;

 private:
  int configs_ = 0;
};

class BladeMachine : public testing::Test, public BladeRig {
 protected:
  void SetUp() override {
    BRENVO_SKIP_IF(unavailable());
    ASSERT_TRUE(bitscope);
  }
};

}  // namespace brenvo_agent::controller::hardware::bitscope
