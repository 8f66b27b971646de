#include "controller/bundle/folder_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <optional>

#include "util/unique_fd.hpp"

namespace brenvo_agent::controller::bundle {

std::expected<std::vector<std::string>, util::IoError> names_in(int folder) {
  const int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // closedir closes it
  if (own < 0) return std::unexpected(util::IoError::last());
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    const auto error = util::IoError::last();
    ::close(own);
    return std::unexpected(error);
  }
  std::vector<std::string> out;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(dir);
  return out;
}

namespace {

struct Mount {
  dev_t device;
  uint64_t id;  // 0 where the kernel does not tell it
  bool operator==(const Mount&) const = default;
};

// An emulator can pass the mask on but not the id, which then reads 0: no mount
// the agent could see has that id, so 0 counts as not told.
bool has_mount_id(const struct statx& status) { return (status.stx_mask & STATX_MNT_ID) && status.stx_mnt_id != 0; }

std::optional<Mount> mount_of(int folder) {
  struct statx status {};
  if (::statx(folder, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) != 0) {
    struct stat plain {};  // where statx is missing (an emulator), the device alone
    if (::fstat(folder, &plain) != 0) return std::nullopt;
    return Mount{plain.st_dev, 0};
  }
  // A folder bound elsewhere is on the same device but another mount, which a
  // rename cannot cross either.
  const uint64_t id = has_mount_id(status) ? status.stx_mnt_id : 0;
  return Mount{makedev(status.stx_dev_major, status.stx_dev_minor), id};
}

}  // namespace

bool on_one_mount(int a, int b) {
  const auto left = mount_of(a);
  return left && left == mount_of(b);
}

bool is_mount_point_at(int folder, const std::string& name) {
  struct statx entry {};
  struct statx holder {};
  if (::statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &entry) != 0 ||
      ::statx(folder, "", AT_EMPTY_PATH, STATX_MNT_ID, &holder) != 0) {
    // Where statx is missing (an emulator), the devices alone.
    struct stat plain_entry {};
    struct stat plain_holder {};
    if (::fstatat(folder, name.c_str(), &plain_entry, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(folder, &plain_holder) != 0) {
      return false;  // what comes next finds out
    }
    return plain_entry.st_dev != plain_holder.st_dev;
  }
  if (has_mount_id(entry) && has_mount_id(holder) && entry.stx_mnt_id != holder.stx_mnt_id) return true;
  return entry.stx_dev_major != holder.stx_dev_major || entry.stx_dev_minor != holder.stx_dev_minor;
}

namespace {

// `path` is `name`'s place below where the removal started, for `left`.
std::expected<void, util::IoError> remove_tree(int folder, const std::string& name, const std::string& path,
                                               std::vector<std::string>& left) {
  if (is_mount_point_at(folder, name)) {
    left.push_back(path);
    return {};
  }
  util::UniqueFd dir(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno != ENOTDIR && errno != ELOOP) return std::unexpected(util::IoError::last());
    if (::unlinkat(folder, name.c_str(), 0) != 0) return std::unexpected(util::IoError::last());
    return {};
  }
  // Mounted since the look above: still never gone into.
  if (!on_one_mount(folder, dir.get())) {
    left.push_back(path);
    return {};
  }
  std::expected<void, util::IoError> result;
  auto names = names_in(dir.get());
  if (!names) result = std::unexpected(names.error());
  const size_t left_before = left.size();
  for (const auto& inner : names.value_or(std::vector<std::string>{})) {
    auto removed = remove_tree(dir.get(), inner, path + "/" + inner, left);
    if (!removed && result) result = removed;
  }
  if (left.size() != left_before) return result;  // the folders above a mount point stay
  if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && result) result = std::unexpected(util::IoError::last());
  return result;
}

}  // namespace

std::expected<std::vector<std::string>, util::IoError> remove_tree_at(int folder, const std::string& name) {
  std::vector<std::string> left;
  if (auto removed = remove_tree(folder, name, name, left); !removed) return std::unexpected(removed.error());
  return left;
}

std::expected<std::vector<std::string>, util::IoError> remove_inside(int folder) {
  auto names = names_in(folder);
  if (!names) return std::unexpected(names.error());
  std::vector<std::string> left;
  std::expected<void, util::IoError> result;
  for (const auto& name : *names) {
    auto removed = remove_tree(folder, name, name, left);
    if (!removed && result) result = removed;
  }
  if (!result) return std::unexpected(result.error());
  return left;
}

}  // namespace brenvo_agent::controller::bundle
