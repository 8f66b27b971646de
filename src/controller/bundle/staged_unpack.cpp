#include "controller/bundle/staged_unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "controller/bundle/copy_across.hpp"
#include "controller/bundle/folder_tree.hpp"
#include "controller/bundle/place_plan.hpp"
#include "util/io_error.hpp"

namespace brenvo_agent::controller::bundle {
namespace {

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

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
  // Never waits, and syncs only a file or a folder, whatever stands there now.
  util::UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!fd.valid() || ::fstat(fd.get(), &status) != 0) return std::unexpected(util::IoError::last());
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) return std::unexpected(util::IoError::from_errno(EINVAL));
  if (start_only) {
    ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    return {};
  }
  return sync(fd.get());
}

// Calls `visit(folder, name, status)` for each move and, for a folder that
// moves whole, every entry under it and then the folder itself.
template <typename Visit>
std::expected<void, util::IoError> each_moved(const Plan& plan, const Visit& visit) {
  for (const auto& move : plan.moves) {
    if (S_ISDIR(move.staged.st_mode)) {
      util::UniqueFd inner(::openat(move.from, move.from_name.c_str(), kOpenFolder));
      if (!inner.valid()) return std::unexpected(util::IoError::last());
      if (auto done = walk(inner.get(), visit); !done) return done;
    }
    if (auto done = visit(move.from, move.from_name, move.staged); !done) return done;
  }
  return {};
}

// Every file to be moved is first handed to the disk at once, then waited for
// one by one: the waits overlap instead of each paying for its own write.
std::expected<void, util::IoError> sync_moves(const Plan& plan, const util::Syncs& syncs) {
  auto started = each_moved(plan, [&](int folder, const std::string& name, const struct stat& status) {
    if (!S_ISREG(status.st_mode)) return std::expected<void, util::IoError>{};
    return sync_entry(folder, name, syncs.file, true);
  });
  if (!started) return started;
  return each_moved(plan, [&](int folder, const std::string& name, const struct stat& status) {
    if (S_ISREG(status.st_mode)) return sync_entry(folder, name, syncs.file, false);
    if (S_ISDIR(status.st_mode)) return sync_entry(folder, name, syncs.folder, false);
    return std::expected<void, util::IoError>{};
  });
}

// renameat replaces a file or link at the target and never follows it. A folder
// replaces only an empty folder, so anything else at its name goes first; a file
// takes the place of an empty folder, as tar's would.
std::expected<void, util::IoError> move_into_place(int from, const std::string& from_name, int to, const std::string& name,
                                                   bool folder) {
  if (::renameat(from, from_name.c_str(), to, name.c_str()) == 0) return {};
  const int code = errno;
  if (folder && code == ENOTDIR) {
    if (::unlinkat(to, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(util::IoError::last());
  } else if (!folder && code == EISDIR) {
    if (::unlinkat(to, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(util::IoError::last());
  } else {
    return std::unexpected(util::IoError::from_errno(code));
  }
  if (::renameat(from, from_name.c_str(), to, name.c_str()) != 0) return std::unexpected(util::IoError::last());
  return {};
}

// Whether an existing folder the archive holds differs in mode or owner.
bool owner_differs(int folder, const struct stat& staged) {
  struct stat now {};
  if (::fstat(folder, &now) != 0) return true;
  return now.st_uid != staged.st_uid || now.st_gid != staged.st_gid || (now.st_mode & 07777) != (staged.st_mode & 07777);
}

// How many entries placing the plan puts on disk one by one: every file and
// folder moved in (a folder moved whole with all it holds) and every folder
// that changes.
std::expected<size_t, util::IoError> entries_to_sync(const Plan& plan) {
  size_t count = 0;
  auto counted = each_moved(plan, [&](int, const std::string&, const struct stat& status) {
    if (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) ++count;
    return std::expected<void, util::IoError>{};
  });
  if (!counted) return std::unexpected(counted.error());
  std::set<int> folders;
  for (const auto& move : plan.moves) folders.insert(move.to);
  for (const auto& [folder, staged] : plan.owners) {
    if (plan.again || owner_differs(folder, staged)) folders.insert(folder);
  }
  return count + folders.size();
}

// Moves the entries and gives existing folders the archive's mode and owner.
// Gives the folders that changed (every folder the archive holds, when done
// again).
std::expected<std::set<int>, PlaceFailure> carry_out(const Plan& plan) {
  std::set<int> changed;
  for (const auto& move : plan.moves) {
    if (auto moved = move_into_place(move.from, move.from_name, move.to, move.name, S_ISDIR(move.staged.st_mode)); !moved) {
      return failed(moved.error(), false);
    }
    changed.insert(move.to);
  }
  for (const auto& [folder, staged] : plan.owners) {
    if (plan.again) changed.insert(folder);
    if (!owner_differs(folder, staged)) continue;
    if (::fchown(folder, staged.st_uid, staged.st_gid) != 0 || ::fchmod(folder, staged.st_mode & 07777) != 0) {
      return failed(util::IoError::last(), false);
    }
    changed.insert(folder);
  }
  return changed;
}

std::expected<void, PlaceFailure> sync_folders(const std::set<int>& folders, const util::Syncs& syncs) {
  for (const int folder : folders) {
    if (auto synced = syncs.folder(folder); !synced) return failed(synced.error(), true);
  }
  return {};
}

std::expected<void, PlaceFailure> sync_file_system(int dest, const util::Syncs& syncs) {
  if (auto synced = syncs.file_system(dest); !synced) return failed(synced.error(), true);
  return {};
}

}  // namespace

std::expected<void, PlaceFailure> place_staged(int stage, int dest, const util::Syncs& syncs, bool again,
                                               const BeforeChanges& before_changes) {
  Plan plan;
  plan.again = again;
  if (auto planned = plan_folder(stage, dest, "", plan); !planned) return std::unexpected(planned.error());
  auto entries = entries_to_sync(plan);
  if (!entries) return failed(entries.error(), false);
  if (*entries == 0) return {};
  if (before_changes) {
    if (auto ready = before_changes(); !ready) return failed(ready.error(), true);
  }
  if (!on_one_mount(stage, dest)) {
    if (auto brought = bring_over(plan); !brought) return brought;
  }
  // What moves is on the destination's file system (the stage, or the copies
  // brought over): one sync of it puts the new entries on disk before they are
  // moved in, one more the moves. What
  // is already in place goes from the stage first, so that sync does not write
  // out what is thrown away. (With a few entries it goes with the stage: it
  // would only add its removals to what their syncs commit.)
  if (*entries > kFewEntries) {
    for (const auto& [folder, name] : plan.in_place) ::unlinkat(folder, name.c_str(), 0);
    if (auto synced = sync_file_system(dest, syncs); !synced) return synced;
    auto changed = carry_out(plan);
    if (!changed) return std::unexpected(changed.error());
    return sync_file_system(dest, syncs);
  }
  if (auto synced = sync_moves(plan, syncs); !synced) return failed(synced.error(), true);
  auto changed = carry_out(plan);
  if (!changed) return std::unexpected(changed.error());
  return sync_folders(*changed, syncs);
}

}  // namespace brenvo_agent::controller::bundle
