/*
 * Periodically walks the package dependencies of every bundle in the current configuration and
 * installs each one apt reports as missing. run_install_packages reads the configuration, and
 * handle checks each name, asks apt whether it is installed, and installs it if not. Failures are
 * logged per package and the pass moves on to the next one. Child output is logged at debug under
 * the pass target.
 */
#include "controller/package/package_controller.hpp"

#include <algorithm>

#include "configdb/current_config.hpp"
#include "controller/child_output.hpp"
#include "log/log.hpp"
#include "util/safe_name.hpp"

namespace brenvo_agent::controller::package {
namespace {

constexpr const char* kTarget = "brenvo_agent::controller::package";
constexpr const char* kPassTarget = "brenvo_agent::controller::package::run_install_packages";

std::expected<void, std::string> log_output(std::string_view text) {
  return log_child_output(kPassTarget, log::Level::Debug, text);
}

// The name is checked before it becomes a command argument, so a name that fails the check never
// reaches apt.
void handle(platform::ProcessRunner& runner, const std::string& name) {
  if (auto safe = util::check_safe_name("package name", name); !safe) {
    log::error(kPassTarget, "Failed checking whether package is installed: {}", safe.error());
    return;
  }
  auto installed = is_package_installed(runner, name);
  if (!installed) {
    log::error(kPassTarget, "Failed checking whether package is installed: {}", installed.error());
    return;
  }
  // An installed package needs nothing, and nothing is logged for it.
  if (*installed) return;
  if (auto done = install_package(runner, name); !done) {
    log::error(kPassTarget, "Failed installing package {}: {}", name, done.error());
    return;
  }
  log::info(kPassTarget, "Installed {}", name);
}

}  // namespace

std::expected<bool, std::string> is_package_installed(platform::ProcessRunner& runner, const std::string& name) {
  log::trace(kPassTarget, "is_package_installed({})", name);
  auto ran = runner.run({"apt", "list", name, "--installed"});
  // Only a failure to run the process ends up here; its text becomes the error.
  if (!ran) return std::unexpected(ran.error().text());
  if (auto logged = log_output(ran->out); !logged) return std::unexpected(logged.error());
  // Output beyond the header line means a match. "header\nfoo/stable 1.0 [installed]\n" holds two
  // newlines and gives true; the header alone holds one and gives false.
  return std::ranges::count(ran->out, '\n') > 1;
}

std::expected<void, std::string> install_package(platform::ProcessRunner& runner, const std::string& name) {
  log::trace(kPassTarget, "install_package({})", name);
  // -y answers apt-get's prompts, and DEBIAN_FRONTEND=noninteractive keeps debconf from asking
  // questions.
  auto ran = runner.run({"apt-get", "-y", "install", name}, {"DEBIAN_FRONTEND=noninteractive"});
  if (!ran) return std::unexpected(ran.error().text());
  if (auto logged = log_output(ran->out); !logged) return std::unexpected(logged.error());
  // Both streams are logged at debug; if logging either one fails, the call ends with that error.
  if (auto logged = log_output(ran->err); !logged) return std::unexpected(logged.error());
  log::info(kPassTarget, "Installed package {}", name);
  return {};
}

void run_install_packages(configdb::ConfigDb& config_db, platform::ProcessRunner& runner) {
  auto config = configdb::current_config_or_none(config_db, kPassTarget);
  // With no current configuration, the pass does nothing.
  if (!config) return;
  for (const auto& bundle : config->bundles()) {
    for (const auto& name : bundle.package_dependencies()) handle(runner, name);
  }
}

std::expected<void, util::BoxedError> PackageController::start() {
  log::trace(kTarget, "start()");
  // The task captures copies of config_db_ and env_.runner, so it does not depend on the
  // controller object staying alive.
  spawn_periodic(
      kPassTarget, env_.periods.reconcile, [db = config_db_, runner = env_.runner] { run_install_packages(*db, *runner); },
      *env_.clock, *env_.threads);
  return {};
}

}  // namespace brenvo_agent::controller::package
