#include "controller/bundle/leftovers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "controller/bundle/dest_path.hpp"
#include "controller/bundle/folder_tree.hpp"
#include "controller/bundle/staged_unpack.hpp"
#include "controller/bundle/unpack_marker.hpp"
#include "log/log.hpp"
#include "util/partial_leftovers.hpp"
#include "util/regular_file.hpp"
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

constexpr std::string_view kUnpackMark = ".unpacking-";

// The text of the file `name` in the folder open at `folder`, if it is a
// regular file (opened without waiting) of at most `limit` bytes.
std::optional<std::string> small_file(int folder, const std::string& name, size_t limit) {
  struct stat status {};
  if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  auto fd = util::open_regular_at(folder, name, status);
  if (!fd) return std::nullopt;
  std::string text(limit + 1, '\0');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd->get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done > limit) return std::nullopt;
  text.resize(done);
  return text;
}

// The destinations of the unpacks whose marks stayed: each mark holds its
// destination, and only a mark whose name is the one unpack_marker gives that
// destination counts.
std::vector<std::string> unfinished_unpacks(const platform::Paths& paths) {
  std::vector<std::string> dests;
  util::UniqueFd folder(::open(paths.download_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return dests;
  auto names = names_in(folder.get());
  if (!names) return dests;
  for (const auto& name : *names) {
    if (!name.starts_with(kUnpackMark)) continue;
    auto dest = small_file(folder.get(), name, PATH_MAX);
    if (!dest || unpack_marker(paths, *dest).filename() != name || !check_dest_path(*dest)) continue;
    dests.push_back(std::move(*dest));
  }
  return dests;
}

// Removes what unpacks into `dest` cut short left: their private folders
// beside it (or, an older agent's, inside it where it is a mount point) and
// the copies made beside their places inside such a mount point.
void remove_unpack_leftovers_of(const std::string& dest, std::chrono::system_clock::time_point written_before) {
  const auto path = normal_dest(dest);
  const auto name = path.filename().string();
  // Reached as an unpack reaches it: never through a link another user placed.
  auto parent = open_dest_folder(path.parent_path().string(), dest, false);
  if (!parent) return;
  for (const auto& removed : remove_stage_leftovers(parent->get(), name, written_before)) {
    log::debug(kTarget, "Removed leftover {}", (path.parent_path() / removed).string());
  }
  util::UniqueFd dir(::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid() || on_one_mount(parent->get(), dir.get())) return;
  for (const auto& removed : remove_stage_leftovers(dir.get(), name, written_before)) {
    log::debug(kTarget, "Removed leftover {}", (path / removed).string());
  }
  for (const auto& removed : remove_brought_leftovers(dir.get(), written_before)) {
    log::debug(kTarget, "Removed leftover {}", (path / removed).string());
  }
}

}  // namespace

void remove_unpack_leftovers(const platform::Paths& paths, const std::set<std::string>& known,
                             std::chrono::system_clock::time_point written_before) {
  auto dests = known;
  for (auto& dest : unfinished_unpacks(paths)) dests.insert(normal_dest(dest).string());
  for (const auto& dest : dests) remove_unpack_leftovers_of(dest, written_before);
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
