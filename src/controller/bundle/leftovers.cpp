#include "controller/bundle/leftovers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "controller/bundle/deploys_under_way.hpp"
#include "controller/bundle/dest_path.hpp"
#include "controller/bundle/folder_tree.hpp"
#include "controller/bundle/stage.hpp"
#include "log/log.hpp"
#include "util/partial_leftovers.hpp"
#include "util/unique_fd.hpp"

namespace brenvo_agent::controller::bundle {
namespace {

constexpr const char* kTarget = "brenvo_agent::controller::bundle";

// The folders a copy of `config` writes its temporary files to.
std::set<std::filesystem::path> copy_folders(const brenvo::agent::v1::Config& config) {
  std::set<std::filesystem::path> folders;
  for (const auto& bundle : config.bundles()) {
    for (const auto& [id, deploy] : bundle.file_deploys()) {
      const auto& dest = deploy.dest_path();
      if (deploy.unarchive() || dest.ends_with(".service") || !check_copy_dest(dest)) continue;
      folders.insert(std::filesystem::path(dest).parent_path());
    }
  }
  return folders;
}

// Removes the private folders that unpacks into `dest` cut short left: beside
// it, in the download folder (where a mount point's stage goes) unless
// `keep_downloaded`, or, an older agent's, inside it where it is a mount point
// or in the download folder by its last name only (once the copies across
// have been told by them) unless `keep_older`: such a stage may be the one
// that tells a copy across of that last name, waiting for its mount with no
// stage of its own, what it left.
void remove_stages_of(const platform::Paths& paths, const std::string& dest,
                      std::chrono::system_clock::time_point written_before, bool keep_downloaded, bool keep_older) {
  const auto path = normal_dest(dest);
  const auto name = path.filename().string();
  // Reached as an unpack reaches it: never through a link another user placed.
  if (auto parent = open_dest_folder(path.parent_path().string(), dest, false)) {
    for (const auto& removed : remove_stage_leftovers(parent->get(), name, written_before)) {
      log::debug(kTarget, "Removed leftover {}", (path.parent_path() / removed).string());
    }
    util::UniqueFd dir(::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.valid() && !on_one_mount(parent->get(), dir.get())) {
      for (const auto& removed : remove_stage_leftovers(dir.get(), name, written_before)) {
        log::debug(kTarget, "Removed leftover {}", (path / removed).string());
      }
    }
  }
  // Whether or not it is a mount point now: it may have been one then.
  auto downloads = open_download_folder(paths);
  if (!downloads) return;
  std::vector<std::string> removed;
  if (!keep_older) removed = remove_stage_leftovers(downloads->get(), name, written_before);
  if (!keep_downloaded) {
    for (auto& own : remove_downloaded_stage_leftovers(downloads->get(), dest, written_before)) {
      removed.push_back(std::move(own));
    }
  }
  for (const auto& one : removed) log::debug(kTarget, "Removed leftover {}", (paths.download_dir / one).string());
}

// Removes the copies that a copy across into the mount point `dest`, cut
// short, made beside their places there: only while its marker stays, only
// those changed since it began, and only the copies of the entries of the
// stage it copied from, which the crash left in the download folder. The
// marker goes once that is done, whatever was found (the next copy across
// marks afresh), or once the destination is gone; it stays, and this gives
// false, while the destination is no mount point or cannot be reached.
bool remove_copies_across_of(const platform::Paths& paths, const std::string& dest,
                             std::chrono::system_clock::time_point written_before) {
  const auto began = copy_across_began(paths, dest);
  if (!began) return true;
  const auto path = normal_dest(dest);
  const auto name = path.filename().string();
  auto parent = open_dest_folder(path.parent_path().string(), dest, false);
  if (!parent) return false;
  util::UniqueFd dir(::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno != ENOENT) return false;
    mark_copied_across(paths, dest);  // nothing of it is left
    return true;
  }
  // Not a mount point now: its file system is not mounted yet (a data partition
  // late at boot), so the mark stays for a later start to find what the copy
  // left, and so does the stage that tells what that is.
  if (on_one_mount(parent->get(), dir.get())) return false;
  if (auto downloads = open_download_folder(paths)) {
    for (const auto& removed : remove_brought_leftovers(downloads->get(), dest, dir.get(), *began, written_before)) {
      log::debug(kTarget, "Removed leftover {}", (path / removed).string());
    }
  }
  mark_copied_across(paths, dest);
  return true;
}

}  // namespace

void remove_unpack_leftovers(const platform::Paths& paths, const std::set<std::string>& known,
                             std::chrono::system_clock::time_point written_before) {
  // The copies across first: the stages they were made from tell which they
  // are. A stage in the download folder whose copy across waits for its mount
  // stays with its mark.
  std::set<std::string> waiting;
  std::set<std::string> waiting_names;  // of those with no stage of their own
  auto downloads = open_download_folder(paths);
  for (const auto& dest : marked_dests(paths, DeployKind::across)) {
    if (remove_copies_across_of(paths, dest, written_before)) continue;
    waiting.insert(normal_dest(dest).string());
    if (downloads && has_downloaded_stage(downloads->get(), dest, written_before)) continue;
    waiting_names.insert(normal_dest(dest).filename().string());
  }
  auto dests = known;
  for (auto& dest : marked_dests(paths, DeployKind::unpack)) dests.insert(normal_dest(dest).string());
  for (const auto& dest : dests) {
    const auto path = normal_dest(dest);
    remove_stages_of(paths, dest, written_before, waiting.contains(path.string()),
                     waiting_names.contains(path.filename().string()));
  }
}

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
