#include "controller/file/file_controller.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "configdb/current_config.hpp"
#include "controller/file/file_path.hpp"
#include "log/log.hpp"
#include "proto/debug_text.hpp"
#include "util/io_error.hpp"

namespace brenvo_agent::controller::file {
namespace {

namespace v1 = brenvo::agent::v1;

constexpr const char* kTarget = "brenvo_agent::controller::file";
constexpr const char* kCleanupTarget = "brenvo_agent::controller::file::run_cleanup_dereferenced_files";

bool names(const v1::Config& config, const std::string& id) {
  return std::ranges::find(config.file_ids(), id) != config.file_ids().end();
}

// A file the desired configuration names stays even before that configuration
// becomes current: it is kept while the rest of its files are still fetched.
std::vector<v1::FileInfo> dereferenced(const std::vector<v1::FileInfo>& deployed, const v1::Config& current,
                                       const configdb::SharedConfig& desired) {
  std::vector<v1::FileInfo> out;
  for (const auto& info : deployed) {
    if (names(current, info.id()) || (desired && names(*desired, info.id()))) continue;
    out.push_back(info);
  }
  return out;
}

// The desired configuration; an empty pointer when none is stored.
std::expected<configdb::SharedConfig, configdb::ConfigDbError> desired_config(configdb::ConfigDb& config_db) {
  auto desired = config_db.find_desired_config();
  if (desired) return std::move(*desired);
  if (desired.error().kind == configdb::ConfigDbError::Kind::NotFound) return configdb::SharedConfig();
  return std::unexpected(desired.error());
}

std::string list_text(const std::vector<v1::FileInfo>& infos) {
  std::string out = "[";
  for (size_t i = 0; i < infos.size(); ++i) out += (i ? ", " : "") + proto::debug_text(infos[i]);
  return out + "]";
}

// How a download's record is dropped: as placed, or as kept by a failed sync.
using DropRecord = configdb::Result<void> (configdb::ConfigDb::*)(std::string_view id);

// Unlinks a download and drops its record. A file already gone counts as removed
// (the rename of a kept download may not have reached the disk), but only where
// its folder can be reached: a folder out of reach for a while (its storage not
// mounted yet, a card taken out) may still hold it once it is back. Any other
// failure keeps the record for the next pass.
void remove_download(const platform::Paths& paths, configdb::ConfigDb& config_db, const v1::FileInfo& info,
                     DropRecord drop) {
  auto path = file_path(paths, info.id());
  if (!path) {
    log::error(kCleanupTarget, "Failed removing file: {}", path.error());
    return;
  }
  if (::unlink(path->c_str()) == 0) {
    log::info(kCleanupTarget, "Removed {}", path->string());
  } else {
    auto failed = util::IoError::last();
    struct stat folder {};
    if (failed.code == ENOENT && ::stat(path->parent_path().c_str(), &folder) != 0) failed = util::IoError::last();
    if (failed.code != ENOENT || !S_ISDIR(folder.st_mode)) {
      log::error(kCleanupTarget, "Failed removing file {}: {}", path->string(), failed.text());
      return;
    }
  }
  if (auto dropped = (config_db.*drop)(info.id()); !dropped) {
    log::error(kCleanupTarget, "Failed storing indication that file was deprovisioned: {}", dropped.error().to_string());
  }
}

void remove_dereferenced_recorded(const platform::Paths& paths, configdb::ConfigDb& config_db, const v1::Config& current,
                                  const configdb::SharedConfig& desired) {
  auto deployed = config_db.find_deployed_files();
  if (!deployed) {
    log::error(kCleanupTarget, "Failed loading deployed files: {}", deployed.error().debug());
    return;
  }
  const auto selected = dereferenced(*deployed, current, desired);
  if (selected.empty()) return;
  log::debug(kCleanupTarget, "Deprovisioned files: {}", log::lazy([&] { return list_text(selected); }));
  for (const auto& info : selected) remove_download(paths, config_db, info, &configdb::ConfigDb::delete_deployed_file);
}

void remove_dereferenced_unsynced(const platform::Paths& paths, configdb::ConfigDb& config_db, const v1::Config& current,
                                  const configdb::SharedConfig& desired) {
  auto unsynced = config_db.find_unsynced_files();
  if (!unsynced) {
    log::error(kCleanupTarget, "Failed loading unsynced files: {}", unsynced.error().debug());
    return;
  }
  for (const auto& info : dereferenced(*unsynced, current, desired)) {
    remove_download(paths, config_db, info, &configdb::ConfigDb::delete_unsynced_file);
  }
}

}  // namespace

void run_cleanup_dereferenced_files(const platform::Paths& paths, configdb::ConfigDb& config_db) {
  auto config = configdb::current_config_or_none(config_db, kCleanupTarget);
  if (!config) return;
  auto desired = desired_config(config_db);
  if (!desired) {
    log::error(kCleanupTarget, "Failed loading desired config: {}", desired.error().debug());
    return;
  }
  // After the recorded files: one recorded under both names is then already gone.
  remove_dereferenced_recorded(paths, config_db, *config, *desired);
  remove_dereferenced_unsynced(paths, config_db, *config, *desired);
}

std::expected<void, util::BoxedError> FileController::start() {
  log::trace(kTarget, "start()");
  spawn_periodic(
      kCleanupTarget, env_.periods.reconcile,
      [paths = env_.paths, db = config_db_] { run_cleanup_dereferenced_files(paths, *db); }, *env_.clock,
      *env_.threads);
  return {};
}

}  // namespace brenvo_agent::controller::file
