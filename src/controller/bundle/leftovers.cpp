#include "controller/bundle/leftovers.hpp"

#include <filesystem>
#include <set>

#include "controller/bundle/dest_path.hpp"
#include "log/log.hpp"
#include "util/partial_leftovers.hpp"

namespace brenvo_agent::controller::bundle {
namespace {

constexpr const char* kTarget = "brenvo_agent::controller::bundle";

// The folders a copy of `config` writes its temporary files to.
std::set<std::filesystem::path> copy_folders(const brenvo::agent::v1::Config& config) {
  std::set<std::filesystem::path> folders;
  for (const auto& bundle : config.bundles()) {
    for (const auto& [id, deploy] : bundle.file_deploys()) {
      const auto& dest = deploy.dest_path();
      if (deploy.unarchive() || dest.ends_with(".service") || !check_dest_path(dest)) continue;
      folders.insert(std::filesystem::path(dest).parent_path());
    }
  }
  return folders;
}

}  // namespace

void remove_copy_leftovers(const brenvo::agent::v1::Config& config,
                           std::chrono::system_clock::time_point written_before) {
  for (const auto& folder : copy_folders(config)) {
    // Reached as a copy reaches it: never through a link another user placed.
    auto fd = open_dest_folder(folder.string(), folder.string(), false);
    if (!fd) continue;
    for (const auto& name : util::remove_partial_leftovers(fd->get(), written_before)) {
      log::debug(kTarget, "Removed leftover {}", (folder / name).string());
    }
  }
}

}  // namespace brenvo_agent::controller::bundle
