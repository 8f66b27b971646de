#include "controller/bundle/stage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "controller/bundle/deploys_under_way.hpp"
#include "controller/bundle/dest_path.hpp"
#include "controller/bundle/folder_tree.hpp"
#include "util/io_error.hpp"
#include "util/private_name.hpp"

namespace brenvo_agent::controller::bundle {
namespace {

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

constexpr std::string_view kStageMark = ".unpack-";

// Short enough for any name the destination has (at most 255 bytes).
std::string stage_prefix(const std::string& name) { return "." + name.substr(0, 200) + std::string(kStageMark); }

// Whether `entry` is a name Stage::make gives a stage whose names start with
// `prefix` (stage_prefix, or downloaded_stage_prefix): the one rule of every
// sweep and of every unpack.
bool is_stage_name(std::string_view entry, const std::string& prefix) { return util::is_private_name(entry, prefix); }

// The stages named from `prefix` last written before `written_before`.
util::PrivateLeftovers stages_of(const std::string& prefix, std::chrono::system_clock::time_point written_before) {
  return {[prefix](std::string_view entry) { return is_stage_name(entry, prefix); }, S_IFDIR, written_before};
}

bool remove_tree(int folder, const std::string& name) { return remove_tree_at(folder, name).has_value(); }

// When the copies a sweep removes were made: a copy keeps the archive's times,
// so when it was made shows only in its change time.
struct Window {
  std::chrono::system_clock::time_point after;
  std::chrono::system_clock::time_point before;
  bool holds(const struct stat& status) const {
    const auto changed = util::time_point_of(status.st_ctim);
    return changed >= after && changed < before;
  }
};

// Removes from the folder open at `folder` the copies that a copy across made
// there, in `window`, of the entries of the folder open at `stage` (named as a
// stage for the entry is), and goes on into the folders the two both hold.
// Adds their paths, below where it began (`path` is this folder's), to `removed`.
void remove_copies_of(int stage, int folder, const std::string& path, const Window& window,
                      std::vector<std::string>& removed) {
  auto staged = names_in(stage);
  auto present = names_in(folder);
  if (!staged || !present) return;
  for (const auto& entry : *present) {
    struct stat status {};
    const bool copy = util::ends_as_private_name(entry, kStageMark) &&
                      std::ranges::any_of(*staged, [&](const std::string& name) { return is_stage_name(entry, stage_prefix(name)); });
    if (!copy || ::fstatat(folder, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !window.holds(status) ||
        is_mount_point_at(folder, entry)) {
      continue;
    }
    if (remove_tree(folder, entry)) removed.push_back(path + entry);
  }
  for (const auto& name : *staged) {
    struct stat status {};
    if (::fstatat(stage, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode)) continue;
    util::UniqueFd inner_stage(::openat(stage, name.c_str(), kOpenFolder));
    util::UniqueFd inner(::openat(folder, name.c_str(), kOpenFolder));
    if (!inner_stage.valid() || !inner.valid() || !on_one_mount(folder, inner.get())) continue;
    remove_copies_of(inner_stage.get(), inner.get(), path + name + "/", window, removed);
  }
}

// The stages in the folder open at `stages`, of those `names`, named from
// `prefix` and last written before `written_before`.
std::vector<std::string> stages_named(int stages, const std::vector<std::string>& names, const std::string& prefix,
                                      std::chrono::system_clock::time_point written_before) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    struct stat status {};
    if (!is_stage_name(name, prefix) || ::fstatat(stages, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(status.st_mode) || util::time_point_of(status.st_mtim) >= written_before) {
      continue;
    }
    out.push_back(name);
  }
  return out;
}

}  // namespace

std::string private_copy_name(const std::string& name) { return util::private_name(stage_prefix(name)); }

std::expected<Stage, std::string> Stage::make(int parent, const std::string& prefix) {
  util::UniqueFd own_parent(::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own_parent.valid()) return std::unexpected(util::IoError::last().text());
  // Whatever their age: no other unpack into this destination runs now.
  (void)util::remove_private_leftovers(parent, stages_of(prefix, std::chrono::system_clock::time_point::max()), remove_tree);
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto stage_name = util::private_name(prefix);
    if (::mkdirat(parent, stage_name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(util::IoError::last().text());
    }
    util::UniqueFd fd(::openat(parent, stage_name.c_str(), kOpenFolder));
    if (!fd.valid()) return std::unexpected(util::IoError::last().text());
    return Stage(std::move(own_parent), std::move(stage_name), std::move(fd));
  }
  return std::unexpected(util::IoError::from_errno(EEXIST).text());
}

std::expected<Stage, std::string> Stage::make_for(const platform::Paths& paths, int parent, int dest,
                                                  const std::string& dest_path) {
  auto folder = stage_folder(paths, parent, dest);
  if (!folder) return std::unexpected(folder.error().text());
  if (folder->valid()) return make(folder->get(), downloaded_stage_prefix(dest_path));
  return make(parent, stage_prefix(normal_dest(dest_path).filename().string()));
}

std::string downloaded_stage_prefix(const std::string& dest) {
  const auto path = normal_dest(dest);
  return stage_prefix(path.filename().string()) + dest_hash(path.string()) + "-";
}

bool stages_in_downloads(int parent, int dest) { return !on_one_mount(parent, dest); }

std::expected<util::UniqueFd, util::IoError> open_download_folder(const platform::Paths& paths) {
  util::UniqueFd folder(::open(paths.download_dir.c_str(), kOpenFolder));
  if (!folder.valid()) return std::unexpected(util::IoError::last());
  return folder;
}

std::expected<util::UniqueFd, util::IoError> stage_folder(const platform::Paths& paths, int parent, int dest) {
  if (!stages_in_downloads(parent, dest)) return util::UniqueFd();
  return open_download_folder(paths);
}

void Stage::remove() {
  if (!fd_.valid()) return;
  fd_ = util::UniqueFd();
  (void)remove_tree_at(parent_.get(), name_);
}

Stage::~Stage() { remove(); }

std::vector<std::string> remove_stage_leftovers(int folder, const std::string& name,
                                                std::chrono::system_clock::time_point written_before) {
  return util::remove_private_leftovers(folder, stages_of(stage_prefix(name), written_before), remove_tree);
}

std::vector<std::string> remove_downloaded_stage_leftovers(int downloads, const std::string& dest,
                                                           std::chrono::system_clock::time_point written_before) {
  return util::remove_private_leftovers(downloads, stages_of(downloaded_stage_prefix(dest), written_before), remove_tree);
}

bool has_downloaded_stage(int downloads, const std::string& dest, std::chrono::system_clock::time_point written_before) {
  auto names = names_in(downloads);
  return names && !stages_named(downloads, *names, downloaded_stage_prefix(dest), written_before).empty();
}

std::vector<std::string> remove_brought_leftovers(int stages, const std::string& dest, int folder,
                                                  std::chrono::system_clock::time_point written_after,
                                                  std::chrono::system_clock::time_point written_before) {
  std::vector<std::string> removed;
  auto names = names_in(stages);
  if (!names) return removed;
  const Window window{written_after, written_before};
  auto found = stages_named(stages, *names, downloaded_stage_prefix(dest), written_before);
  // An older agent named the stage by the destination's last name only. Only
  // one such stage can be told to be this destination's: two may be those of
  // two destinations of that name, and copies of the other's entries may be
  // a user's files here.
  if (found.empty()) {
    auto older = stages_named(stages, *names, stage_prefix(normal_dest(dest).filename().string()), written_before);
    if (older.size() == 1) found = std::move(older);
  }
  for (const auto& stage_name : found) {
    util::UniqueFd stage(::openat(stages, stage_name.c_str(), kOpenFolder));
    if (stage.valid()) remove_copies_of(stage.get(), folder, "", window, removed);
  }
  return removed;
}

}  // namespace brenvo_agent::controller::bundle
