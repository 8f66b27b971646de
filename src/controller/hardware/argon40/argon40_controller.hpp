#pragma once
// The Argon40 fan HAT controller: `start()` prepares the driver in a Lua state of
// its own, on a Lua thread whatever thread calls it, whatever the configuration
// says, and spawns run_argon40_fan, which owns that state for its whole life.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "configdb/config_db.hpp"
#include "controller/controller.hpp"
#include "hardware/argon40/argon40.hpp"
#include "lua/periphery/devices/devices.hpp"
#include "platform/agent_env.hpp"

namespace brenvo_agent::controller::hardware::argon40 {

class Argon40Controller : public Controller {
 public:
  // Takes the device calls, the /dev and /sys roots, the fast-loop period, the clock
  // and the thread factory of `env`. `script` is the driver script to run.
  Argon40Controller(const platform::AgentEnv& env, std::shared_ptr<configdb::ConfigDb> config_db,
                    std::string_view script = brenvo_agent::hardware::argon40::script());

  // Fails with the Lua failure when the driver cannot be prepared; nothing is
  // spawned then.
  std::expected<void, util::BoxedError> start() override;

 private:
  std::shared_ptr<configdb::ConfigDb> config_db_;
  lua::periphery::Devices devices_;
  std::string bus_;
  std::filesystem::path sys_;
  std::chrono::milliseconds period_;
  runtime::Clock& clock_;
  runtime::ThreadFactory& threads_;
  std::string script_;
};

}  // namespace brenvo_agent::controller::hardware::argon40
