#include "controller/bundle/bundle_controller.hpp"

#include <algorithm>
#include <optional>

#include "configdb/current_config.hpp"
#include "controller/bundle/dest_path.hpp"
#include "controller/bundle/file_deploy.hpp"
#include "controller/bundle/leftovers.hpp"
#include "controller/file/file_path.hpp"
#include "log/log.hpp"
#include "proto/debug_text.hpp"

namespace brenvo_agent::controller::bundle {
namespace {

namespace v1 = brenvo::agent::v1;
constexpr const char* kTarget = "brenvo_agent::controller::bundle";
constexpr const char* kProvisionTarget = "brenvo_agent::controller::bundle::provision_bundle";

bool is_unit_file(const v1::FileDeploy& deploy) { return deploy.dest_path().ends_with(".service"); }

// Fails, with a text quoting the value, when a file id or destination of the
// bundle is refused (see file::file_path, check_dest_path and check_archive_dest).
std::expected<void, std::string> check_bundle(const platform::AgentEnv& env, const v1::Bundle& bundle) {
  for (const auto& [id, deploy] : bundle.file_deploys()) {
    if (auto path = file::file_path(env.paths, id); !path) return std::unexpected(path.error());
    if (auto dest = check_dest_path(deploy.dest_path()); !dest) return std::unexpected(dest.error());
    if (deploy.unarchive() && !is_unit_file(deploy)) {
      if (auto dest = check_archive_dest(deploy.dest_path()); !dest) return std::unexpected(dest.error());
    }
  }
  return {};
}

// Ids and destinations first, then the sources: nothing of a bundle is placed
// until all of it can be.
std::expected<bool, std::string> ready(const platform::AgentEnv& env, const v1::Bundle& bundle) {
  if (auto checked = check_bundle(env, bundle); !checked) return std::unexpected(checked.error());
  for (const auto& [id, deploy] : bundle.file_deploys()) {
    auto downloaded = source_downloaded(*file::file_path(env.paths, id), kProvisionTarget);
    if (!downloaded || !*downloaded) return downloaded;
  }
  return true;
}

std::expected<bool, std::string> place(const platform::AgentEnv& env, const v1::Bundle& bundle, bool archives) {
  for (const auto& [id, deploy] : bundle.file_deploys()) {
    if (deploy.unarchive() != archives || is_unit_file(deploy)) continue;
    auto in_place = is_file_deploy_provisioned(env.paths, deploy);
    if (!in_place) return in_place;
    if (*in_place) continue;
    auto placed = provision_file_deploy(env, id, deploy);
    if (!placed || !*placed) return placed;
  }
  return true;
}

void remove_deploy(const v1::FileDeploy& deploy) {
  const auto& dest = deploy.dest_path();
  const char* kind = deploy.unarchive() ? "directory" : "file";
  if (auto checked = check_dest_path(dest); !checked) {
    log::error(kTarget, "Failed removing {} {}: {}", kind, dest, checked.error());
    return;
  }
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(dest, ec))) return;
  // remove_all deletes a link itself, never what it points to.
  if (deploy.unarchive() ? std::filesystem::remove_all(dest, ec) > 0 : std::filesystem::remove(dest, ec)) {
    if (deploy.unarchive()) {
      log::info(kTarget, "Removed dictory {}", dest);
    } else {
      log::info(kTarget, "Removed {}", dest);
    }
  } else if (ec) {
    log::error(kTarget, "Failed removing {} {}: {}", kind, dest, util::IoError::from_errno(ec.value()).text());
  }
}

std::filesystem::path normal(const std::string& text) {
  auto path = std::filesystem::path(text).lexically_normal();
  return path.has_filename() ? path : path.parent_path();  // "/opt/app/" is "/opt/app"
}

// Whether `outer` is `inner` or one of the folders above it.
bool holds(const std::filesystem::path& outer, const std::filesystem::path& inner) {
  const auto [end, unused] = std::ranges::mismatch(outer, inner);
  return end == outer.end();
}

// The destination of `config` that is `dest` or holds it, if any: a renamed
// bundle with the same destination must not lose its live file or directory,
// nor an archive's tree a file that a dropped bundle placed there too.
std::optional<std::string> still_used(const v1::Config& config, const std::string& dest) {
  const auto wanted = normal(dest);
  for (const auto& bundle : config.bundles()) {
    for (const auto& [id, deploy] : bundle.file_deploys()) {
      if (holds(normal(deploy.dest_path()), wanted)) return deploy.dest_path();
    }
  }
  return std::nullopt;
}

void remove_unless_used(const v1::Config& config, const v1::FileDeploy& deploy) {
  const auto& dest = deploy.dest_path();
  const auto used = still_used(config, dest);
  if (!used) {
    remove_deploy(deploy);
  } else if (normal(*used) == normal(dest)) {
    log::debug(kTarget, "Left {} in place: the current configuration deploys it too", dest);
  } else {
    log::debug(kTarget, "Left {} in place: it lies inside {}, which the current configuration deploys", dest, *used);
  }
}

// Removes what copies of an earlier run left beside the current destinations;
// false while no current configuration names them (the pass logs why).
bool remove_earlier_leftovers(configdb::ConfigDb& config_db, std::chrono::system_clock::time_point built_at) {
  auto config = config_db.find_current_config();
  if (!config) return false;
  remove_copy_leftovers(**config, built_at);
  return true;
}

std::string list_text(const std::vector<v1::Bundle>& bundles) {
  std::string out = "[";
  for (size_t i = 0; i < bundles.size(); ++i) out += (i ? ", " : "") + proto::debug_text(bundles[i]);
  return out + "]";
}

}  // namespace

std::expected<bool, std::string> provision_bundle(const platform::AgentEnv& env, const v1::Bundle& bundle) {
  log::trace(kProvisionTarget, "({})", log::lazy([&] { return proto::debug_text(bundle); }));
  auto all_ready = ready(env, bundle);
  if (!all_ready || !*all_ready) return all_ready;
  auto archives = place(env, bundle, true);
  if (!archives || !*archives) return archives;
  return place(env, bundle, false);
}

void run_provision_bundles(const platform::AgentEnv& env, configdb::ConfigDb& config_db) {
  auto config = configdb::current_config_or_none(config_db, kTarget);
  if (!config) return;
  for (const auto& bundle : config->bundles()) {
    // A refusal stays until the configuration changes, so it holds up no other
    // bundle; a failure to place one ends the pass.
    if (auto checked = check_bundle(env, bundle); !checked) {
      log::error(kTarget, "Failed provisioning bundle: {}", checked.error());
      continue;
    }
    auto provisioned = provision_bundle(env, bundle);
    if (!provisioned) {
      log::error(kTarget, "Failed provisioning bundle: {}", provisioned.error());
      return;
    }
    if (!*provisioned) continue;
    if (auto stored = config_db.store_deployed_bundle(bundle); !stored) {
      log::error(kTarget, "Failed storing bundle deployed status: {}", stored.error().to_string());
    }
  }
}

void run_deprovision_bundles(configdb::ConfigDb& config_db) {
  auto config = configdb::current_config_or_none(config_db, kTarget);
  if (!config) return;
  auto deployed = config_db.find_deployed_bundles();
  if (!deployed) {
    log::error(kTarget, "Failed loading deployed bundles: {}", deployed.error().debug());
    return;
  }
  std::vector<v1::Bundle> selected;
  for (const auto& recorded : *deployed) {
    const auto named = [&](const v1::Bundle& b) { return b.name() == recorded.name(); };
    if (std::ranges::none_of(config->bundles(), named)) selected.push_back(recorded);
  }
  if (selected.empty()) return;
  log::debug(kTarget, "Deprovisioned bundles: {}", log::lazy([&] { return list_text(selected); }));
  for (const auto& bundle : selected) {
    for (const auto& [id, deploy] : bundle.file_deploys()) remove_unless_used(*config, deploy);
    if (auto deleted = config_db.delete_deployed_bundle(bundle.name()); !deleted) {
      log::error(kTarget, "Failed storing indication that bundle was deprovisioned: {}", deleted.error().to_string());
    }
  }
}

std::expected<void, util::BoxedError> BundleController::start() {
  log::trace(kTarget, "start()");
  spawn_periodic(
      kTarget, env_.periods.reconcile,
      [env = env_, db = config_db_, built_at = built_at_, swept = false]() mutable {
        if (!swept) swept = remove_earlier_leftovers(*db, built_at);
        run_provision_bundles(env, *db);
      },
      *env_.clock, *env_.threads);
  spawn_periodic(
      kTarget, env_.periods.reconcile, [db = config_db_] { run_deprovision_bundles(*db); }, *env_.clock, *env_.threads);
  return {};
}

}  // namespace brenvo_agent::controller::bundle
