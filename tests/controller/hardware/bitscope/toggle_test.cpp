/*
 * Drives single ticks of the BitScope metrics toggle against a test configuration store. The
 * shared enabled flag must follow whether the current configuration's chassis type id equals one
 * identifier exactly, and each real change must log one line under the BitScope target. A tick
 * with no configuration, or one whose configuration fails to load, must leave the flag as it was.
 * The controller's start() must log a trace line and report success even when its thread cannot be
 * spawned.
 */
#include "controller/hardware/bitscope/toggle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "configdb/raw_store.hpp"
#include "controller/hardware/bitscope/bitscope_metrics.hpp"
#include "support/config_store.hpp"
#include "support/failing_threads.hpp"
#include "support/log_capture.hpp"

namespace brenvo_agent::controller::hardware::bitscope {
namespace {

namespace v1 = ::brenvo::agent::v1;
// The only log target these ticks may use; messages() checks it on every captured record.
constexpr const char* kTarget = "brenvo_agent::controller::hardware::bitscope";

// Collects messages in order and fails the test for any record logged under another target.
std::vector<std::string> messages(const test_support::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.target, kTarget) << r.message;
    out.push_back(r.message);
  }
  return out;
}

TEST(BitScopeToggle, FollowsTheChassisTypeAndLogsEachChangeOnce) {
  struct Step {
    const char* what;
    // When this is nullopt, no configuration is stored before the tick, so the tick sees whatever
    // is current already; in the first step that is nothing.
    std::optional<std::string> chassis;  // made current before the tick
    bool enabled;
    std::vector<std::string> logged;
  };
  // Each change of the flag logs once, and a repeat logs nothing. The empty text disables
  // collection only because the step before had enabled it. The identifier with an extra character
  // after it finds the flag already off, so it logs nothing; this shows the match is exact, not a
  // prefix test.
  const std::vector<Step> steps = {
      {"no configuration", std::nullopt, false, {}},
      {"the blade chassis", "c0lrpqun8s3m99789sgg", true, {"Enabled BitScope metrics collection"}},
      {"still the blade chassis", "c0lrpqun8s3m99789sgg", true, {}},
      {"a chassis a station may be reset on", "c0lrpaun8s3m99789sfg", false, {"Disabled BitScope metrics collection"}},
      {"still off", "bvnp0sb59vtsoshgh7sg", false, {}},
      {"the blade chassis again", "c0lrpqun8s3m99789sgg", true, {"Enabled BitScope metrics collection"}},
      {"the empty text", "", false, {"Disabled BitScope metrics collection"}},
      {"the blade chassis with more after it", "c0lrpqun8s3m99789sggx", false, {}},
  };
  test_support::ConfigStore store;
  // The flag starts false, so the first matching step is a change and logs "Enabled".
  std::atomic<bool> enabled{false};
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.chassis) {
      v1::Config config;
      // Each step stores a config under a fresh id (c1, c2, ...), so every make_current installs a
      // new current config.
      config.set_id("c" + std::to_string(++n));
      config.set_chassis_type_id(*step.chassis);
      store.make_current(config);
    }
    // Made fresh for each step, so a step's expected lines cover only its own tick.
    test_support::LogCapture logs;
    run_bitscope_metrics_toggle_tick(store.db(), enabled);
    EXPECT_EQ(enabled.load(), step.enabled);
    EXPECT_EQ(messages(logs), step.logged);
  }
}

TEST(BitScopeToggle, ALookupFailureLeavesCollectionAsItWas) {
  test_support::TempDir dir;
  {
    // Writes straight into the raw store: the current id names c1, and c1's stored value cannot be
    // loaded as a config, which makes the lookup fail.
    test_support::RawStore raw(dir / "config.db", true);
    raw.put("default", "kcurrentConfigID", "c1");
    raw.put("configs", "kc1", "\xff\xff");
  }
  auto unreadable = configdb::ConfigDb::open(dir / "config.db");
  ASSERT_TRUE(unreadable);
  test_support::ConfigStore empty;
  // Runs with both starting values, to show a failed lookup neither sets nor clears the flag.
  for (const bool on : {true, false}) {
    std::atomic<bool> enabled{on};
    test_support::LogCapture logs;
    run_bitscope_metrics_toggle_tick(empty.db(), enabled);
    // The empty store has no current configuration; that tick is silent, and the flag check after
    // the failing tick covers it as well.
    EXPECT_TRUE(messages(logs).empty()) << "no current configuration is not logged";
    run_bitscope_metrics_toggle_tick(**unreadable, enabled);
    EXPECT_EQ(enabled.load(), on);
    // Logged once per failing tick, with the store's own error text after the prefix.
    EXPECT_EQ(messages(logs), std::vector<std::string>{"Failed loading current config: Value not compatible"});
  }
}

// start() succeeds even where its task cannot be spawned.
TEST(BitScopeController, StartLogsAndNeverFails) {
  test_support::ConfigStore store;
  // Every spawn through this factory fails, yet start() must still return success.
  test_support::FailingThreads no_threads;
  platform::AgentEnv env;
  env.threads = &no_threads;
  ::brenvo_agent::metrics::Registry registry;
  auto bitscope = BitScopeMetrics::create(env, store.shared(), registry);
  ASSERT_TRUE(bitscope);
  test_support::LogCapture logs;
  EXPECT_TRUE((*bitscope)->start());
  // The first captured record is the trace-level "start()", logged before the spawn is attempted.
  ASSERT_FALSE(logs.records().empty());
  EXPECT_EQ(logs.records()[0].target, kTarget);
  EXPECT_EQ(logs.records()[0].level, log::Level::Trace);
  EXPECT_EQ(logs.records()[0].message, "start()");
}

}  // namespace
}  // namespace brenvo_agent::controller::hardware::bitscope
