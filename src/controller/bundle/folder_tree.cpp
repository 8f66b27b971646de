#include "controller/bundle/folder_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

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
