/*
 * Tests the BitScope computer-system resolver against a fake blade controller and a temporary
 * config store. The store's current configuration sets the chassis type. Each resolution opens a
 * new driver on the fake's path and collects once. The tests check the resulting ComputerSystem,
 * the commands the fake received, the order of trace records, how failures read, and the merge
 * with the host resolver's result. SetUp skips a test where the fake cannot use termios2.
 */
#include "redfish/bitscope_computer_system_resolver.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "proto/computer_system.hpp"
#include "redfish/default_computer_system_resolver.hpp"
#include "redfish/merge_computer_system.hpp"
#include "support/config_store.hpp"
#include "support/fake_blade_controller.hpp"
#include "support/log_capture.hpp"
#include "support/provision_env.hpp"
#include "support/skip.hpp"

namespace brenvo_agent::redfish {
namespace {

namespace v1 = brenvo::agent::v1;
using test_support::FakeBladeController;
using Command = FakeBladeController::Command;
using Fault = FakeBladeController::Fault;
using namespace std::string_literals;

// Trace records are counted as resolver steps only when they carry this target.
constexpr const char* kTarget = "brenvo_agent::controller::hardware::bitscope::redfish_computer_system_resolver";
// Each expected UUID is this prefix plus a two-digit station number. Station 5's UUID is the
// resolved system's own.
const std::string kUuidPrefix = "0c9a3b1e-5f2d-4d6a-9e7b-0000000000";
// Expected OEM JSON: the blade's four stations with their UUIDs, and station set to 5.
const std::string kBladeOem = R"({"bitscope.com":{"blade":{"stations":[4,5,6,7],"uuids":[")" + kUuidPrefix +
                              R"(04",")" + kUuidPrefix + R"(05",")" + kUuidPrefix + R"(06",")" + kUuidPrefix +
                              R"(07"]},"station":5}})";

// Copies the repeated values into a vector so EXPECT_EQ can compare them with a literal list.
std::vector<std::string> values_of(const v1::Action& action) {
  return {action.allowable_values().begin(), action.allowable_values().end()};
}

// Stores a configuration whose chassis_type_id is chassis and makes it current. Its id is
// "config-" followed by the chassis string.
void store_chassis(test_support::ConfigStore& store, const std::string& chassis) {
  v1::Config config;
  config.set_id("config-" + chassis);
  config.set_chassis_type_id(chassis);
  store.make_current(config);
}

// One resolution on a fresh driver, as the computer-system request makes it.
std::expected<v1::ComputerSystem, util::BoxedError> resolve_on(const FakeBladeController& blade,
                                                               test_support::ConfigStore& store) {
  // A failed open is recorded as a test failure and returned as an empty BoxedError, so the
  // caller's ASSERT on the result also stops the test.
  auto driver = hardware::bitscope::Driver::open(lua::periphery::Devices::system(), blade.path());
  EXPECT_TRUE(driver) << driver.error().text;
  if (!driver) return std::unexpected(util::BoxedError{});
  return BitScopeComputerSystemResolver(store.db(), *driver).collect();
}

class BitScopeResolverTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(blade.path().empty());
    // Skips the test instead of failing it where termios2 is unavailable to the fake.
    BRENVO_SKIP_IF(blade.termios2_unavailable());
  }
  void make_current(const std::string& chassis) { store_chassis(store, chassis); }
  std::expected<v1::ComputerSystem, util::BoxedError> resolve() { return resolve_on(blade, store); }

  FakeBladeController blade;
  test_support::ConfigStore store;
};

TEST_F(BitScopeResolverTest, DescribesTheStationAndItsBlade) {
  make_current("c0lrpqun8s3m99789sgg");
  test_support::LogCapture logs;
  auto system = resolve();
  ASSERT_TRUE(system) << system.error().debug;
  v1::ComputerSystem expected;
  expected.set_uuid(kUuidPrefix + "05");
  expected.set_oem_json(kBladeOem);
  // The power values ForceOff and On are expected only for this chassis id. The other tests show
  // other ids get an empty Reset action.
  auto* action = expected.add_actions();
  action->set_name("#ComputerSystem.Reset");
  action->add_allowable_values("ForceOff");
  action->add_allowable_values("On");
  EXPECT_TRUE(proto::computer_system_eq(*system, expected)) << system->DebugString();
  EXPECT_EQ(blade.received(), "=[ 4]{#}#[ 6]{#}[ 7]{#}#") << "status, the blade, then its own UUID again";

  // The ordered trace messages show which getters collect() calls and in what sequence.
  std::vector<std::string> steps;
  for (const auto& r : logs.records()) {
    if (r.level == log::Level::Trace && r.target == kTarget) steps.push_back(r.message);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"collect()", "get_oem_json()", "get_actions()", "get_uuid()"}));
}

TEST_F(BitScopeResolverTest, OnlyTheBladeChassisOffersPowerActions) {
  // A different id, an empty id and the blade id missing its last character all get a Reset action
  // with no values, yet the same OEM JSON.
  for (const std::string chassis : {"c0lrpaun8s3m99789sfg", "", "c0lrpqun8s3m99789sg"}) {
    SCOPED_TRACE(chassis);
    make_current(chassis);
    auto system = resolve();
    ASSERT_TRUE(system) << system.error().debug;
    ASSERT_EQ(system->actions_size(), 1);
    EXPECT_EQ(system->actions(0).name(), "#ComputerSystem.Reset");
    EXPECT_TRUE(system->actions(0).allowable_values().empty());
    EXPECT_EQ(system->oem_json(), kBladeOem);
  }
}

// Each case builds its own fake and store, so one case's fault or station change cannot reach the
// next. The expected debug text is matched only as a prefix.
TEST_F(BitScopeResolverTest, TheFirstFailureEndsTheResolution) {
  struct Case {
    const char* what;
    std::function<void(FakeBladeController&, test_support::ConfigStore&)> arrange;
    std::string debug;  // the start of the failure's debug form
  };
  const auto blade_chassis = [](test_support::ConfigStore& store) { store_chassis(store, "c0lrpqun8s3m99789sgg"); };
  const std::vector<Case> cases = {
      {"no current configuration", [](FakeBladeController&, test_support::ConfigStore&) {}, "NotFound"},
      {"status out of shape",
       [&](FakeBladeController& blade, test_support::ConfigStore& store) {
         blade_chassis(store);
         // A garbled status reply must end the resolution with a runtime error from the bitscope
         // module.
         blade.set_fault(Command::Status, Fault::garbled("05 00 01 00"));
       },
       "RuntimeError(\"brenvo.hardware.bitscope:"},
      {"own UUID one short",
       [&](FakeBladeController& blade, test_support::ConfigStore& store) {
         blade_chassis(store);
         auto station = FakeBladeController::default_station(5);
         // Station 5's UUID loses its last character, so reading its own UUID fails.
         station.uuid.pop_back();
         blade.set_station(5, station);
       },
       "RuntimeError(\"brenvo.hardware.bitscope:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeBladeController case_blade;
    test_support::ConfigStore case_store;
    c.arrange(case_blade, case_store);
    auto system = resolve_on(case_blade, case_store);
    ASSERT_FALSE(system);
    EXPECT_TRUE(system.error().debug.starts_with(c.debug)) << system.error().debug;
  }
}

// The computer-system request's merge, on what the two resolvers really give.
TEST_F(BitScopeResolverTest, MergedOverTheHostTheStationAddsItsUuidBladeAndPowerActions) {
  // The devicetree files end in a NUL, as devicetree properties do, so the host resolver has to
  // handle the terminator.
  test_support::TempDir root;
  const auto env = test_support::provision_env(root);
  std::ofstream(env.paths.devicetree / "model") << "Raspberry Pi 4 Model B Rev 1.4\0"s;
  std::ofstream(env.paths.devicetree / "serial-number") << "10000000abcdef01\0"s;
  // The host is resolved once and merged with the blade result of each chassis.
  auto host = DefaultComputerSystemResolver(env.paths, env.system).collect();
  ASSERT_TRUE(host) << host.error();
  struct Case {
    std::string chassis;
    std::vector<std::string> actions;
  };
  // The blade chassis adds ForceOff and On after the host's GracefulRestart. The other chassis
  // leaves only the host's value.
  const std::vector<Case> cases = {
      {"c0lrpqun8s3m99789sgg", {"GracefulRestart", "ForceOff", "On"}},
      {"c0lrpaun8s3m99789sfg", {"GracefulRestart"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chassis);
    make_current(c.chassis);
    auto blade_system = resolve();
    ASSERT_TRUE(blade_system) << blade_system.error().debug;
    auto merged = merge_computer_system(*host, *blade_system);
    ASSERT_TRUE(merged) << merged.error();
    ASSERT_EQ(merged->actions_size(), 1);
    EXPECT_EQ(merged->actions(0).name(), "#ComputerSystem.Reset");
    EXPECT_EQ(values_of(merged->actions(0)), c.actions);
    // Host name, manufacturer, model, serial and memory survive from the host result, while uuid
    // and OEM JSON come from the blade.
    EXPECT_EQ(merged->host_name(), "node");
    EXPECT_EQ(merged->manufacturer(), "Raspberry Pi");
    EXPECT_EQ(merged->model(), "4B Rev 1.4");
    EXPECT_EQ(merged->serial_number(), "10000000abcdef01");
    EXPECT_EQ(merged->memory_summary().total_system_memory_gib(), 4u);
    EXPECT_EQ(merged->uuid(), kUuidPrefix + "05");
    EXPECT_EQ(merged->oem_json(), kBladeOem);
  }
}

}  // namespace
}  // namespace brenvo_agent::redfish
