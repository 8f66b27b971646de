#include "controller/bundle/stage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "controller/bundle/folder_tree.hpp"
#include "util/io_error.hpp"
#include "util/private_name.hpp"

namespace brenvo_agent::controller::bundle {
namespace {

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

constexpr std::string_view kStageMark = ".unpack-";

// Short enough for any name the destination has (at most 255 bytes).
std::string stage_prefix(const std::string& name) { return "." + name.substr(0, 200) + std::string(kStageMark); }

// Whether `entry` is a name Stage::make gives a stage for destination `name`:
// the one rule of every sweep and of every unpack.
bool is_stage_name(std::string_view entry, const std::string& name) {
  return util::is_private_name(entry, stage_prefix(name));
}

// Whether `entry` is a name an unpack gives a private folder or copy beside
// the entry it stands for, whatever that entry's name.
bool is_private_copy_name(std::string_view entry) {
  return entry.starts_with('.') && entry.size() > 1 + kStageMark.size() + util::kPrivateSuffixLength &&
         util::ends_as_private_name(entry, kStageMark);
}

// The stages for `name` last written before `written_before`.
util::PrivateLeftovers stages_of(const std::string& name, std::chrono::system_clock::time_point written_before) {
  return {[&name](std::string_view entry) { return is_stage_name(entry, name); }, S_IFDIR, written_before};
}

bool remove_tree(int folder, const std::string& name) { return remove_tree_at(folder, name).has_value(); }

}  // namespace

std::string private_copy_name(const std::string& name) { return util::private_name(stage_prefix(name)); }

std::expected<Stage, std::string> Stage::make(int parent, const std::string& name) {
  util::UniqueFd own_parent(::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own_parent.valid()) return std::unexpected(util::IoError::last().text());
  // Whatever their age: no other unpack into `name` runs now.
  (void)util::remove_private_leftovers(parent, stages_of(name, std::chrono::system_clock::time_point::max()), remove_tree);
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto stage_name = util::private_name(stage_prefix(name));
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
                                                  const std::string& name) {
  auto folder = stage_folder(paths, parent, dest);
  if (!folder) return std::unexpected(folder.error().text());
  return make(folder->valid() ? folder->get() : parent, name);
}

std::expected<util::UniqueFd, util::IoError> open_download_folder(const platform::Paths& paths) {
  util::UniqueFd folder(::open(paths.download_dir.c_str(), kOpenFolder));
  if (!folder.valid()) return std::unexpected(util::IoError::last());
  return folder;
}

std::expected<util::UniqueFd, util::IoError> stage_folder(const platform::Paths& paths, int parent, int dest) {
  if (on_one_mount(parent, dest)) return util::UniqueFd();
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
  return util::remove_private_leftovers(folder, stages_of(name, written_before), remove_tree);
}

std::vector<std::string> remove_brought_leftovers(int folder, std::chrono::system_clock::time_point written_after,
                                                  std::chrono::system_clock::time_point written_before) {
  std::vector<std::string> removed;
  auto names = names_in(folder);
  if (!names) return removed;
  for (const auto& entry : *names) {
    struct stat status {};
    if (::fstatat(folder, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || is_mount_point_at(folder, entry)) continue;
    // The copy keeps the archive's times: when it was made shows in its change time.
    const auto changed = util::time_point_of(status.st_ctim);
    if (is_private_copy_name(entry) && changed >= written_after && changed < written_before) {
      if (remove_tree(folder, entry)) removed.push_back(entry);
      continue;
    }
    if (!S_ISDIR(status.st_mode)) continue;
    util::UniqueFd inner(::openat(folder, entry.c_str(), kOpenFolder));
    if (!inner.valid()) continue;
    for (const auto& name : remove_brought_leftovers(inner.get(), written_after, written_before)) removed.push_back(entry + "/" + name);
  }
  return removed;
}

}  // namespace brenvo_agent::controller::bundle
