/*
 * Two passes keep systemd units in line with the configuration, each run on the reconcile period.
 * The install pass symlinks each configured service's downloaded unit file into the unit
 * directory, creates its working directory, reloads systemd, starts and enables the service, and
 * records it in the config db as deployed. The existing link is what marks a service installed, so
 * later passes skip it. The remove pass compares the deployed records with the configured names;
 * for each service no longer named, it stops the service, unlinks it, reloads systemd and deletes
 * the record.
 */
#include "controller/systemd/systemd_controller.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "configdb/current_config.hpp"
#include "controller/file/file_path.hpp"
#include "controller/systemd/systemctl.hpp"
#include "controller/systemd/working_dir.hpp"
#include "log/log.hpp"
#include "proto/debug_text.hpp"
#include "util/debug_text.hpp"
#include "util/io_error.hpp"
#include "util/safe_name.hpp"

namespace brenvo_agent::controller::systemd {
namespace {

namespace v1 = brenvo::agent::v1;
constexpr const char* kTarget = "brenvo_agent::controller::systemd";
constexpr const char* kInstallTarget = "brenvo_agent::controller::systemd::run_install_services";
constexpr const char* kRemoveTarget = "brenvo_agent::controller::systemd::run_remove_dereferenced_services";

// For a service named "web" this gives <unit_dir>/web.service.
std::filesystem::path unit_link(const platform::Paths& paths, const std::string& name) {
  return paths.unit_dir / (name + ".service");
}

// True when the path exists (through links); none, after logging, on a failure
// other than a missing path.
std::optional<bool> path_exists(const std::filesystem::path& path) {
  struct stat status {};
  // stat follows links, so a link whose target is gone counts as missing.
  if (::stat(path.c_str(), &status) == 0) return true;
  if (errno == ENOENT) return false;
  // errno is read straight after the failed stat, before any other call can change it.
  log::error(kInstallTarget, "Failed checking for existence of file: {}", util::IoError::last().text());
  return std::nullopt;
}

// Runs once per install, when the link has just been made.
void make_working_dir(const std::filesystem::path& link, const std::string& name) {
  // The unit is read through the link that has just been made.
  auto value = find_working_dir(link);
  if (!value) return;
  auto dir = working_dir_to_create(*value);
  if (!dir) {
    // "WorkingDirectory=" alone names no directory: nothing to say.
    if (!dir.error().empty()) {
      log::debug(kInstallTarget, "Not creating working dir {} for service {}: {}", util::quoted(*value), name,
                 dir.error());
    }
    return;
  }
  std::error_code ec;
  // Parent folders are created as well, and a folder that already exists is not an error.
  std::filesystem::create_directories(*dir, ec);
  if (ec) {
    log::error(kInstallTarget, "Failed creating working dir {} for service: {}", dir->string(),
               util::IoError::from_errno(ec.value()).text());
  }
}

// The unit file, or none (logged) when the service cannot be installed now.
std::optional<std::filesystem::path> ready_unit_file(const platform::Paths& paths, const v1::SystemdService& service) {
  // The name is checked before it is used in a path or as a systemctl argument.
  if (auto safe = util::check_safe_name("service name", service.name()); !safe) {
    log::error(kInstallTarget, "Failed provisioning service: {}", safe.error());
    return std::nullopt;
  }
  auto unit_file = file::file_path(paths, service.service_file_id());
  if (!unit_file) {
    log::error(kInstallTarget, "Failed provisioning service: {}", unit_file.error());
    return std::nullopt;
  }
  auto linked = path_exists(unit_link(paths, service.name()));
  // An existing link means the service is already installed, so it is skipped without a log line.
  // A stat failure is also skipped here because path_exists has already logged it.
  if (!linked || *linked) return std::nullopt;
  auto downloaded = path_exists(*unit_file);
  if (!downloaded) return std::nullopt;
  // Nothing is recorded, so the next pass tries again once the file is present.
  if (!*downloaded) {
    log::debug(kInstallTarget, "Service file {} not downloaded yet; cannot provision service yet", unit_file->string());
    return std::nullopt;
  }
  return std::move(*unit_file);
}

void install(const platform::AgentEnv& env, configdb::ConfigDb& config_db, const v1::SystemdService& service) {
  auto unit_file = ready_unit_file(env.paths, service);
  if (!unit_file) return;
  const auto link = unit_link(env.paths, service.name());
  if (::symlink(unit_file->c_str(), link.c_str()) != 0) {
    log::error(kInstallTarget, "Failed performing ln -s {} {}: {}", unit_file->string(), link.string(),
               util::IoError::last().text());
    return;
  }
  log::info(kInstallTarget, "Performed ln -s {} {}", unit_file->string(), link.string());
  make_working_dir(link, service.name());
  // A failed reload or start ends the install here. The link stays in place, so later passes treat
  // the service as installed, and it is not recorded as deployed.
  if (!succeeded(systemctl(*env.runner, "daemon-reload"))) return;
  if (!succeeded(systemctl_unit(*env.runner, "start", service.name()))) return;
  (void)systemctl_unit(*env.runner, "enable", service.name());
  // The record is written once start has succeeded, whatever enable returned.
  if (auto stored = config_db.store_deployed_service(service); !stored) {
    log::error(kInstallTarget, "Failed storing indication that service was deployed: {}", stored.error().to_string());
  }
}

// Matches on name only, so a configured service that differs in other fields is not selected. The
// cost is deployed count times configured count.
std::vector<v1::SystemdService> dereferenced(const std::vector<v1::SystemdService>& deployed, const v1::Config& config) {
  std::vector<v1::SystemdService> out;
  for (const auto& service : deployed) {
    const auto named = [&](const v1::SystemdService& s) { return s.name() == service.name(); };
    if (std::ranges::none_of(config.systemd_services(), named)) out.push_back(service);
  }
  return out;
}

// A name that fails the check skips stop and unlink, but the deployed record is still deleted
// below.
void remove(const platform::AgentEnv& env, configdb::ConfigDb& config_db, const v1::SystemdService& service) {
  if (auto safe = util::check_safe_name("service name", service.name()); !safe) {
    log::error(kRemoveTarget, "Failed removing systemd service file: {}", safe.error());
  } else {
    (void)systemctl_unit(*env.runner, "stop", service.name());
    const auto link = unit_link(env.paths, service.name());
    // daemon-reload runs only after the link is actually removed; the result of stop does not
    // matter here.
    if (::unlink(link.c_str()) != 0) {
      log::error(kRemoveTarget, "Failed removing systemd service file: {}", util::IoError::last().text());
    } else {
      log::info(kRemoveTarget, "Removed {}", link.string());
      (void)systemctl(*env.runner, "daemon-reload");
    }
  }
  // The record is deleted on every branch, including a failed unlink, so each removal is tried
  // only once.
  if (auto deleted = config_db.delete_deployed_service(service.name()); !deleted) {
    log::error(kRemoveTarget, "Failed storing indication that service was deprovisioned: {}", deleted.error().to_string());
  }
}

std::string list_text(const std::vector<v1::SystemdService>& services) {
  std::string out = "[";
  // Two services give "[<first>, <second>]" in debug text.
  for (size_t i = 0; i < services.size(); ++i) out += (i ? ", " : "") + proto::debug_text(services[i]);
  return out + "]";
}

}  // namespace

void run_install_services(const platform::AgentEnv& env, configdb::ConfigDb& config_db) {
  auto config = configdb::current_config_or_none(config_db, kInstallTarget);
  if (!config) return;
  for (const auto& service : config->systemd_services()) install(env, config_db, service);
}

void run_remove_dereferenced_services(const platform::AgentEnv& env, configdb::ConfigDb& config_db) {
  auto config = configdb::current_config_or_none(config_db, kRemoveTarget);
  if (!config) return;
  auto deployed = config_db.find_deployed_services();
  if (!deployed) {
    log::error(kRemoveTarget, "Failed loading deployed services: {}", deployed.error().debug());
    return;
  }
  const auto selected = dereferenced(*deployed, *config);
  // An empty selection returns without any log line.
  if (selected.empty()) return;
  // The list is formatted only if the debug line is actually written.
  log::debug(kRemoveTarget, "Deprovisioned services: {}", log::lazy([&] { return list_text(selected); }));
  for (const auto& service : selected) remove(env, config_db, service);
}

std::expected<void, util::BoxedError> SystemdController::start() {
  log::trace(kTarget, "start()");
  // The two tasks are separate; each captures its own copy of env_ and the shared config db
  // pointer.
  spawn_periodic(
      kInstallTarget, env_.periods.reconcile, [env = env_, db = config_db_] { run_install_services(env, *db); },
      *env_.clock, *env_.threads);
  spawn_periodic(
      kRemoveTarget, env_.periods.reconcile, [env = env_, db = config_db_] { run_remove_dereferenced_services(env, *db); },
      *env_.clock, *env_.threads);
  return {};
}

}  // namespace brenvo_agent::controller::systemd
