#pragma once
// Installs the operating-system packages that the current configuration's
// bundles depend on. It never removes a package and keeps no record.
#include <expected>
#include <memory>
#include <string>

#include "configdb/config_db.hpp"
#include "controller/controller.hpp"
#include "platform/agent_env.hpp"

namespace brenvo_agent::controller::package {

class PackageController : public Controller {
 public:
  PackageController(platform::AgentEnv env, std::shared_ptr<configdb::ConfigDb> config_db)
      : env_(std::move(env)), config_db_(std::move(config_db)) {}
  std::expected<void, util::BoxedError> start() override;

 private:
  platform::AgentEnv env_;
  std::shared_ptr<configdb::ConfigDb> config_db_;
};

// One pass over every dependency of every bundle, in order.
void run_install_packages(configdb::ConfigDb& config_db, platform::ProcessRunner& runner);

// "apt list <name> --installed" printed more than its header line.
std::expected<bool, std::string> is_package_installed(platform::ProcessRunner& runner, const std::string& name);

// "apt-get -y install <name>", without questions; its exit status is not examined.
std::expected<void, std::string> install_package(platform::ProcessRunner& runner, const std::string& name);

}  // namespace brenvo_agent::controller::package
