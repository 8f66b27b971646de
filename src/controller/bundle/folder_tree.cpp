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

std::optional<Mount> mount_of(int folder) {
  struct statx status {};
  if (::statx(folder, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) != 0) {
    struct stat plain {};  // where statx is missing (an emulator), the device alone
    if (::fstat(folder, &plain) != 0) return std::nullopt;
    return Mount{plain.st_dev, 0};
  }
  // A folder bound elsewhere is on the same device but another mount, which a
  // rename cannot cross either.
  const uint64_t id = (status.stx_mask & STATX_MNT_ID) ? status.stx_mnt_id : 0;
  return Mount{makedev(status.stx_dev_major, status.stx_dev_minor), id};
}

}  // namespace

bool on_one_mount(int a, int b) {
  const auto left = mount_of(a);
  return left && left == mount_of(b);
}

std::expected<void, util::IoError> remove_tree_at(int folder, const std::string& name) {
  util::UniqueFd dir(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno != ENOTDIR && errno != ELOOP) return std::unexpected(util::IoError::last());
    if (::unlinkat(folder, name.c_str(), 0) != 0) return std::unexpected(util::IoError::last());
    return {};
  }
  std::expected<void, util::IoError> result;
  auto names = names_in(dir.get());
  if (!names) result = std::unexpected(names.error());
  for (const auto& inner : names.value_or(std::vector<std::string>{})) {
    auto removed = remove_tree_at(dir.get(), inner);
    if (!removed && result) result = removed;
  }
  if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && result) result = std::unexpected(util::IoError::last());
  return result;
}

}  // namespace brenvo_agent::controller::bundle
