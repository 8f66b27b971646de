#include "controller/bundle/staged_unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "controller/bundle/folder_tree.hpp"
#include "util/io_error.hpp"

namespace brenvo_agent::controller::bundle {
namespace {

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Short enough for any name the destination has (at most 255 bytes).
std::string stage_prefix(const std::string& name) { return "." + name.substr(0, 200) + ".unpack-"; }

std::string random_letters() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
  std::string out;
  for (int i = 0; i < 12; ++i) out += kLetters[pick(device)];
  return out;
}

void remove_earlier_stages(int parent, const std::string& name) {
  auto names = names_in(parent);
  if (!names) return;
  for (const auto& entry : *names) {
    struct stat status {};
    if (!entry.starts_with(stage_prefix(name))) continue;
    if (::fstatat(parent, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode)) {
      (void)remove_tree_at(parent, entry);
    }
  }
}

// Calls `visit(folder, name, status)` for every entry under the folder open at
// `folder`, inner entries of a folder before the folder itself.
template <typename Visit>
std::expected<void, util::IoError> walk(int folder, const Visit& visit) {
  auto names = names_in(folder);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(util::IoError::last());
    if (S_ISDIR(status.st_mode)) {
      util::UniqueFd inner(::openat(folder, name.c_str(), kOpenFolder));
      if (!inner.valid()) return std::unexpected(util::IoError::last());
      if (auto done = walk(inner.get(), visit); !done) return done;
    }
    if (auto done = visit(folder, name, status); !done) return done;
  }
  return {};
}

std::expected<void, util::IoError> sync_entry(int folder, const std::string& name, const util::SyncFd& sync,
                                              bool start_only) {
  util::UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(util::IoError::last());
  if (start_only) {
    ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    return {};
  }
  return sync(fd.get());
}

// Every file first handed to the disk at once, then waited for one by one: the
// waits then overlap instead of each paying for its own write.
std::expected<void, util::IoError> sync_staged(int stage, const util::Syncs& syncs) {
  auto started = walk(stage, [&](int folder, const std::string& name, const struct stat& status) {
    if (!S_ISREG(status.st_mode)) return std::expected<void, util::IoError>{};
    return sync_entry(folder, name, syncs.file, true);
  });
  if (!started) return started;
  return walk(stage, [&](int folder, const std::string& name, const struct stat& status) {
    if (S_ISREG(status.st_mode)) return sync_entry(folder, name, syncs.file, false);
    if (S_ISDIR(status.st_mode)) return sync_entry(folder, name, syncs.folder, false);
    return std::expected<void, util::IoError>{};
  });
}

// renameat replaces a file or link at the target and never follows it. A folder
// replaces only an empty folder, so anything else at its name goes first; a file
// takes the place of an empty folder, as tar's would.
std::expected<void, util::IoError> move_into_place(int from, int to, const std::string& name, bool folder) {
  if (::renameat(from, name.c_str(), to, name.c_str()) == 0) return {};
  const int code = errno;
  if (folder && code == ENOTDIR) {
    if (::unlinkat(to, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(util::IoError::last());
  } else if (!folder && code == EISDIR) {
    if (::unlinkat(to, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(util::IoError::last());
  } else {
    return std::unexpected(util::IoError::from_errno(code));
  }
  if (::renameat(from, name.c_str(), to, name.c_str()) != 0) return std::unexpected(util::IoError::last());
  return {};
}

std::expected<void, PlaceFailure> failed(const util::IoError& error, bool sync) {
  return std::unexpected(PlaceFailure{error.text(), sync});
}

std::expected<void, PlaceFailure> merge(int from, int to, const util::Syncs& syncs) {
  auto names = names_in(from);
  if (!names) return failed(names.error(), false);
  bool changed = false;
  for (const auto& name : *names) {
    struct stat staged {};
    if (::fstatat(from, name.c_str(), &staged, AT_SYMLINK_NOFOLLOW) != 0) return failed(util::IoError::last(), false);
    const bool folder = S_ISDIR(staged.st_mode);
    if (folder) {
      util::UniqueFd existing(::openat(to, name.c_str(), kOpenFolder));
      if (existing.valid()) {
        util::UniqueFd source(::openat(from, name.c_str(), kOpenFolder));
        if (!source.valid()) return failed(util::IoError::last(), false);
        if (auto merged = merge(source.get(), existing.get(), syncs); !merged) return merged;
        if (::fchown(existing.get(), staged.st_uid, staged.st_gid) != 0 ||
            ::fchmod(existing.get(), staged.st_mode & 07777) != 0) {
          return failed(util::IoError::last(), false);
        }
        continue;
      }
    }
    if (auto moved = move_into_place(from, to, name, folder); !moved) return failed(moved.error(), false);
    changed = true;
  }
  if (!changed) return {};
  if (auto synced = syncs.folder(to); !synced) return failed(synced.error(), true);
  return {};
}

}  // namespace

std::expected<Stage, std::string> Stage::make(int parent, const std::string& name) {
  util::UniqueFd own_parent(::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own_parent.valid()) return std::unexpected(util::IoError::last().text());
  remove_earlier_stages(parent, name);
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto stage_name = stage_prefix(name) + random_letters();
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

Stage::~Stage() {
  if (!fd_.valid()) return;
  fd_ = util::UniqueFd();
  (void)remove_tree_at(parent_.get(), name_);
}

std::expected<void, PlaceFailure> place_staged(int stage, int dest, const util::Syncs& syncs) {
  if (auto synced = sync_staged(stage, syncs); !synced) return failed(synced.error(), true);
  return merge(stage, dest, syncs);
}

}  // namespace brenvo_agent::controller::bundle
