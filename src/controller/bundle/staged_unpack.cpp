#include "controller/bundle/staged_unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <random>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "controller/bundle/folder_tree.hpp"
#include "util/debug_text.hpp"
#include "util/io_error.hpp"
#include "util/regular_file.hpp"
#include "util/replace_file.hpp"

namespace brenvo_agent::controller::bundle {
namespace {

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Short enough for any name the destination has (at most 255 bytes).
std::string stage_prefix(const std::string& name) { return "." + name.substr(0, 200) + ".unpack-"; }

constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kRandomLength = 12;

std::string random_letters() {
  std::random_device device;
  std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
  std::string out;
  for (size_t i = 0; i < kRandomLength; ++i) out += kLetters[pick(device)];
  return out;
}

// Whether `entry` ends with the random letters after ".unpack-".
bool has_stage_suffix(std::string_view entry) {
  constexpr std::string_view kMark = ".unpack-";
  if (entry.size() < kMark.size() + kRandomLength) return false;
  const auto letters = entry.substr(entry.size() - kRandomLength);
  const auto letter = [](char c) { return std::string_view(kLetters).find(c) != std::string_view::npos; };
  return entry.substr(entry.size() - kRandomLength - kMark.size(), kMark.size()) == kMark &&
         std::ranges::all_of(letters, letter);
}

// Whether `entry` is a name Stage::make gives a stage for destination `name`:
// the one rule of every sweep and of every unpack.
bool is_stage_name(std::string_view entry, const std::string& name) {
  return entry.starts_with(stage_prefix(name)) && entry.size() == stage_prefix(name).size() + kRandomLength &&
         has_stage_suffix(entry);
}

// Whether `entry` is a name an unpack gives a private folder or copy beside
// the entry it stands for, whatever that entry's name: "." + name + ".unpack-"
// and the random letters.
bool is_private_copy_name(std::string_view entry) {
  return entry.starts_with('.') && entry.size() > 1 + std::string_view(".unpack-").size() + kRandomLength &&
         has_stage_suffix(entry);
}

// Whether `entry` in the folder open at `folder` is a stage for `name`.
bool is_stage_at(int folder, const std::string& entry, const std::string& name, struct stat& status) {
  return is_stage_name(entry, name) && ::fstatat(folder, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(status.st_mode);
}

std::chrono::system_clock::time_point time_point_of(const timespec& at) {
  const auto since_epoch = std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

void remove_earlier_stages(int parent, const std::string& name) {
  auto names = names_in(parent);
  if (!names) return;
  for (const auto& entry : *names) {
    struct stat status {};
    if (is_stage_at(parent, entry, name, status)) (void)remove_tree_at(parent, entry);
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

// One entry of the stage that takes the place of what stands at its name. It
// is renamed from `from_name` in `from`: in the stage, or a copy of it beside
// its place where the stage is on another mount.
struct Move {
  int from;
  int to;
  std::string name;
  struct stat staged;
  std::string from_name;
};

// Copies of staged entries made beside their places, removed with what is left
// of them (nothing, once moved) when the placing ends.
class Brought {
 public:
  Brought() = default;
  Brought(const Brought&) = delete;
  Brought& operator=(const Brought&) = delete;
  ~Brought() {
    for (const auto& [folder, name] : made_) (void)remove_tree_at(folder, name);
  }
  void add(int folder, std::string name) { made_.emplace_back(folder, std::move(name)); }

 private:
  std::vector<std::pair<int, std::string>> made_;
};

// An existing folder that the archive holds too: it gets the archive's mode and
// owner.
struct FolderOwner {
  int folder;
  struct stat staged;
};

// What placing the stage takes, worked out before anything is moved.
struct Plan {
  bool again = false;  // replace every entry, sync every folder
  std::deque<util::UniqueFd> held;  // the folders the moves work in
  std::vector<Move> moves;
  std::vector<FolderOwner> owners;
  std::vector<std::pair<int, std::string>> in_place;  // staged files and links already in place
  Brought brought;  // after `held`, whose folders it removes from
};

std::unexpected<PlaceFailure> failed(const util::IoError& error, bool sync) {
  return std::unexpected(PlaceFailure{error.text(), sync});
}

// Compares the files whose statuses the decision rests on, and only them: a
// user who owns a folder of the tree may have swapped the name for another file
// or for a FIFO, whose open would wait for a writer and hold every later pass.
bool same_bytes(int from, int to, const std::string& name, const struct stat& staged, const struct stat& existing) {
  auto a = util::open_regular_at(from, name, staged);
  auto b = util::open_regular_at(to, name, existing);
  if (!a || !b) return false;
  char left[16384];
  char right[16384];
  for (off_t done = 0; done < staged.st_size;) {
    const ssize_t n = ::pread(a->get(), left, sizeof left, done);
    if (n <= 0 || ::pread(b->get(), right, static_cast<size_t>(n), done) != n || std::memcmp(left, right, n) != 0) {
      return false;
    }
    done += n;
  }
  return true;
}

std::string link_text(int folder, const std::string& name) {
  std::string text(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(folder, name.c_str(), text.data(), text.size());
  return n < 0 ? std::string() : text.substr(0, static_cast<size_t>(n));
}

}  // namespace

bool already_there(int from, int to, const std::string& name, const struct stat& staged, const struct stat& existing) {
  if ((staged.st_mode & S_IFMT) != (existing.st_mode & S_IFMT)) return false;
  if (S_ISLNK(staged.st_mode)) return link_text(from, name) == link_text(to, name) && !link_text(from, name).empty();
  return S_ISREG(staged.st_mode) && staged.st_mode == existing.st_mode && staged.st_uid == existing.st_uid &&
         staged.st_gid == existing.st_gid && staged.st_size == existing.st_size &&
         staged.st_mtim.tv_sec == existing.st_mtim.tv_sec && staged.st_mtim.tv_nsec == existing.st_mtim.tv_nsec &&
         staged.st_nlink == 1 && existing.st_nlink == 1 && same_bytes(from, to, name, staged, existing);
}

namespace {

// A rename cannot cross into another mount, and a tree is placed whole or not
// at all: found before anything moves.
std::unexpected<PlaceFailure> across_mount(const std::string& path) {
  return std::unexpected(
      PlaceFailure{util::quoted(path) + " in it is a mount point, which an archive is never placed across: nothing was moved"});
}

// A folder that holds something cannot give way to a file or a link (tar fails
// the same way), nor can a mount point: found before anything moves, so that
// no failure leaves half of the tree placed.
std::expected<void, PlaceFailure> check_replaced_folder(int to, const std::string& name, const std::string& path) {
  util::UniqueFd folder(::openat(to, name.c_str(), kOpenFolder));
  if (!folder.valid()) return {};  // swapped since: the move finds out
  if (!on_one_mount(to, folder.get())) return across_mount(path);
  auto names = names_in(folder.get());
  if (names && !names->empty()) return failed(util::IoError::from_errno(ENOTEMPTY), false);
  return {};
}

// `path` is the folder's place in the destination, for messages.
std::expected<void, PlaceFailure> plan_folder(int from, int to, const std::string& path, Plan& plan) {
  auto names = names_in(from);
  if (!names) return failed(names.error(), false);
  for (const auto& name : *names) {
    const auto inner_path = path.empty() ? name : path + "/" + name;
    struct stat staged {};
    struct stat existing {};
    if (::fstatat(from, name.c_str(), &staged, AT_SYMLINK_NOFOLLOW) != 0) return failed(util::IoError::last(), false);
    const bool found = ::fstatat(to, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (found && S_ISDIR(staged.st_mode) && S_ISDIR(existing.st_mode)) {
      util::UniqueFd inner_to(::openat(to, name.c_str(), kOpenFolder));
      if (inner_to.valid()) {  // else swapped for something else since: replaced
        if (!on_one_mount(to, inner_to.get())) return across_mount(inner_path);
        util::UniqueFd inner_from(::openat(from, name.c_str(), kOpenFolder));
        if (!inner_from.valid()) return failed(util::IoError::last(), false);
        const int inner_to_fd = plan.held.emplace_back(std::move(inner_to)).get();
        const int inner_from_fd = plan.held.emplace_back(std::move(inner_from)).get();
        if (auto planned = plan_folder(inner_from_fd, inner_to_fd, inner_path, plan); !planned) return planned;
        plan.owners.push_back({inner_to_fd, staged});
        continue;
      }
    }
    if (found && S_ISDIR(existing.st_mode) && !S_ISDIR(staged.st_mode)) {
      if (auto fits = check_replaced_folder(to, name, inner_path); !fits) return fits;
    }
    // A file bound over cannot be replaced either.
    if (found && !S_ISDIR(existing.st_mode) && is_mount_point_at(to, name)) return across_mount(inner_path);
    if (found && !plan.again && already_there(from, to, name, staged, existing)) {
      plan.in_place.emplace_back(from, name);
      continue;
    }
    plan.moves.push_back({from, to, name, staged, name});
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

std::expected<void, util::IoError> copy_entry(int from, const std::string& name, int to, const std::string& copy,
                                              const struct stat& staged);

std::expected<void, util::IoError> copy_file_entry(int from, const std::string& name, int to, const std::string& copy,
                                                   const struct stat& staged) {
  auto source = util::open_regular_at(from, name, staged);
  if (!source) return std::unexpected(source.error());
  util::UniqueFd target(::openat(to, copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!target.valid()) return std::unexpected(util::IoError::last());
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(source->get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(util::IoError::last());
    if (n == 0) break;
    if (auto written = util::write_all(target.get(), std::string_view(buffer, static_cast<size_t>(n))); !written) {
      return written;
    }
  }
  const timespec times[2] = {staged.st_atim, staged.st_mtim};
  if (::fchown(target.get(), staged.st_uid, staged.st_gid) != 0 || ::fchmod(target.get(), staged.st_mode & 07777) != 0 ||
      ::futimens(target.get(), times) != 0) {
    return std::unexpected(util::IoError::last());
  }
  return {};
}

std::expected<void, util::IoError> copy_folder_entry(int from, const std::string& name, int to, const std::string& copy,
                                                     const struct stat& staged) {
  if (::mkdirat(to, copy.c_str(), 0700) != 0) return std::unexpected(util::IoError::last());
  util::UniqueFd inner_from(::openat(from, name.c_str(), kOpenFolder));
  util::UniqueFd inner_to(::openat(to, copy.c_str(), kOpenFolder));
  if (!inner_from.valid() || !inner_to.valid()) return std::unexpected(util::IoError::last());
  auto names = names_in(inner_from.get());
  if (!names) return std::unexpected(names.error());
  for (const auto& inner : *names) {
    struct stat status {};
    if (::fstatat(inner_from.get(), inner.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(util::IoError::last());
    }
    if (auto copied = copy_entry(inner_from.get(), inner, inner_to.get(), inner, status); !copied) return copied;
  }
  const timespec times[2] = {staged.st_atim, staged.st_mtim};
  if (::fchown(inner_to.get(), staged.st_uid, staged.st_gid) != 0 ||
      ::fchmod(inner_to.get(), staged.st_mode & 07777) != 0 || ::futimens(inner_to.get(), times) != 0) {
    return std::unexpected(util::IoError::last());
  }
  return {};
}

// A link, or anything tar makes that is neither a file nor a folder.
std::expected<void, util::IoError> copy_other_entry(int from, const std::string& name, int to, const std::string& copy,
                                                    const struct stat& staged) {
  if (S_ISLNK(staged.st_mode)) {
    const auto target = link_text(from, name);
    if (target.empty() || ::symlinkat(target.c_str(), to, copy.c_str()) != 0) return std::unexpected(util::IoError::last());
  } else if (::mknodat(to, copy.c_str(), staged.st_mode & ~07777, staged.st_rdev) != 0) {
    return std::unexpected(util::IoError::last());
  }
  const timespec times[2] = {staged.st_atim, staged.st_mtim};
  if (::fchownat(to, copy.c_str(), staged.st_uid, staged.st_gid, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::utimensat(to, copy.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(util::IoError::last());
  }
  if (!S_ISLNK(staged.st_mode) && ::fchmodat(to, copy.c_str(), staged.st_mode & 07777, 0) != 0) {
    return std::unexpected(util::IoError::last());
  }
  return {};
}

// Copies `name` in the folder open at `from` to `copy` in the folder open at
// `to`, with its mode, owner and times, and all it holds.
std::expected<void, util::IoError> copy_entry(int from, const std::string& name, int to, const std::string& copy,
                                              const struct stat& staged) {
  if (S_ISREG(staged.st_mode)) return copy_file_entry(from, name, to, copy, staged);
  if (S_ISDIR(staged.st_mode)) return copy_folder_entry(from, name, to, copy, staged);
  return copy_other_entry(from, name, to, copy, staged);
}

// Where the stage is on another mount than the destination (one that is a
// mount point of its own, whose stage lies beside it), a rename cannot take
// an entry across: each one to move is first copied beside its place, under a
// private name, and moved from there.
std::expected<void, PlaceFailure> bring_over(Plan& plan) {
  for (auto& move : plan.moves) {
    auto copy = stage_prefix(move.name) + random_letters();
    auto copied = copy_entry(move.from, move.name, move.to, copy, move.staged);
    plan.brought.add(move.to, copy);
    if (!copied) return failed(copied.error(), false);
    move.from = move.to;
    move.from_name = std::move(copy);
  }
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

void Stage::remove() {
  if (!fd_.valid()) return;
  fd_ = util::UniqueFd();
  (void)remove_tree_at(parent_.get(), name_);
}

Stage::~Stage() { remove(); }

std::vector<std::string> remove_stage_leftovers(int folder, const std::string& name,
                                                std::chrono::system_clock::time_point written_before) {
  std::vector<std::string> removed;
  auto names = names_in(folder);
  if (!names) return removed;
  for (const auto& entry : *names) {
    struct stat status {};
    if (!is_stage_at(folder, entry, name, status) || time_point_of(status.st_mtim) >= written_before) continue;
    if (remove_tree_at(folder, entry)) removed.push_back(entry);
  }
  return removed;
}

std::vector<std::string> remove_brought_leftovers(int folder, std::chrono::system_clock::time_point written_before) {
  std::vector<std::string> removed;
  auto names = names_in(folder);
  if (!names) return removed;
  for (const auto& entry : *names) {
    struct stat status {};
    if (::fstatat(folder, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || is_mount_point_at(folder, entry)) continue;
    // The copy keeps the archive's times: when it was made shows in its change time.
    if (is_private_copy_name(entry) && time_point_of(status.st_ctim) < written_before) {
      if (remove_tree_at(folder, entry)) removed.push_back(entry);
      continue;
    }
    if (!S_ISDIR(status.st_mode)) continue;
    util::UniqueFd inner(::openat(folder, entry.c_str(), kOpenFolder));
    if (!inner.valid()) continue;
    for (const auto& name : remove_brought_leftovers(inner.get(), written_before)) removed.push_back(entry + "/" + name);
  }
  return removed;
}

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
  // The stage is on the destination's file system: one sync of it puts the
  // new entries on disk before they are moved in, one more the moves. What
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
