#pragma once
// The Megalithic chassis controller: `start()` spawns run_chassis_fan, then
// run_ident_led. Both act only while the configuration names a Megalithic chassis.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "configdb/config_db.hpp"
#include "controller/controller.hpp"
#include "lua/periphery/devices/devices.hpp"
#include "platform/agent_env.hpp"

namespace brenvo_agent::controller::hardware::megalithic {

class MegalithicController : public Controller {
 public:
  // Takes the device calls, the /dev and /sys roots, the fast-loop period, the clock
  // and the thread factory of `env`.
  MegalithicController(const platform::AgentEnv& env, std::shared_ptr<configdb::ConfigDb> config_db);

  // Never fails.
  std::expected<void, util::BoxedError> start() override;

 private:
  std::shared_ptr<configdb::ConfigDb> config_db_;
  lua::periphery::Devices devices_;
  std::string chip_;
  std::filesystem::path sys_;
  std::chrono::milliseconds period_;
  runtime::Clock& clock_;
  runtime::ThreadFactory& threads_;
};

}  // namespace brenvo_agent::controller::hardware::megalithic
