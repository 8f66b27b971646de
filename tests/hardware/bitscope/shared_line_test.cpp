// Two drivers on one serial line, each in its own Lua state with its own port, as a
// metrics pass and a Redfish request are: they must take turns per exchange, or each
// reads the other's echoes.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "blade_fixture.hpp"
#include "support/lua_thread.hpp"

namespace brenvo_agent::hardware::bitscope {
namespace {

constexpr int kRounds = 3;

TEST_F(BladeTest, DriversOnOneLineTakeTurns) {
  // Slow enough that an unguarded second driver would start while a reply is on the
  // line, well within the script's 50 ms per character.
  for (auto command : {Command::Status, Command::Uuid, Command::Meter, Command::RemoteUuid}) {
    blade.set_fault(command, Fault::slow(1ms));
  }
  std::mutex mutex;
  std::vector<std::string> failures;
  auto note = [&](const std::string& what, const lua::Error& error) {
    std::lock_guard guard(mutex);
    failures.push_back(what + ": " + error.text);
  };
  auto metrics_passes = [&] {
    for (int i = 0; i < kRounds; ++i) {
      auto driver = Driver::open(lua::periphery::Devices::system(), blade.path());
      if (!driver) return note("open", driver.error());
      if (auto status = driver->get_status(); !status) note("status", status.error());
      if (auto meters = driver->get_meters(); !meters) note("meters", meters.error());
    }
  };
  auto inventories = [&] {
    for (int i = 0; i < kRounds; ++i) {
      auto driver = Driver::open(lua::periphery::Devices::system(), blade.path());
      if (!driver) return note("open", driver.error());
      if (auto info = driver->get_blade_info(); !info) note("blade info", info.error());
    }
  };
  {
    test_support::LuaThread first(metrics_passes);
    test_support::LuaThread second(inventories);
  }
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_FALSE(blade.overlapped());
}

}  // namespace
}  // namespace brenvo_agent::hardware::bitscope
