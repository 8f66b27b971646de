#pragma once
// Turns the configured systemd services into linked, started and enabled units,
// and stops and unlinks the recorded ones the configuration no longer names.
#include <memory>

#include "configdb/config_db.hpp"
#include "controller/controller.hpp"
#include "platform/agent_env.hpp"

namespace brenvo_agent::controller::systemd {

class SystemdController : public Controller {
 public:
  SystemdController(platform::AgentEnv env, std::shared_ptr<configdb::ConfigDb> config_db)
      : env_(std::move(env)), config_db_(std::move(config_db)) {}
  std::expected<void, util::BoxedError> start() override;

 private:
  platform::AgentEnv env_;
  std::shared_ptr<configdb::ConfigDb> config_db_;
};

// One pass each. A service whose unit link exists counts as installed.
void run_install_services(const platform::AgentEnv& env, configdb::ConfigDb& config_db);
void run_remove_dereferenced_services(const platform::AgentEnv& env, configdb::ConfigDb& config_db);

}  // namespace brenvo_agent::controller::systemd
