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

// Where an unpack into `dest` (at `path`) makes its private folder: beside it,
// or inside it where it is a mount point. Inside a plain folder such a name
// would be the archive's own entry.
std::vector<std::pair<int, std::filesystem::path>> stage_folders(const ArchiveDest& dest, const std::filesystem::path& path) {
  std::vector<std::pair<int, std::filesystem::path>> out{{dest.parent.get(), path.parent_path()}};
  if (!on_one_mount(dest.parent.get(), dest.dir.get())) out.emplace_back(dest.dir.get(), path);
  return out;
}

}  // namespace

void remove_unpack_leftovers(const platform::Paths& paths, std::chrono::system_clock::time_point written_before) {
  for (const auto& dest : unfinished_unpacks(paths)) {
    // Reached as an unpack reaches it: never through a link another user placed.
    auto opened = open_archive_dest(dest, false);
    if (!opened) continue;
    const auto path = normal_dest(dest);
    for (const auto& [folder, folder_path] : stage_folders(*opened, path)) {
      for (const auto& name : remove_stage_leftovers(folder, opened->name, written_before)) {
        log::debug(kTarget, "Removed leftover {}", (folder_path / name).string());
      }
    }
    if (on_one_mount(opened->parent.get(), opened->dir.get())) continue;
    for (const auto& name : remove_brought_leftovers(opened->dir.get(), written_before)) {
      log::debug(kTarget, "Removed leftover {}", (path / name).string());
    }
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
