#include "controller/bundle/copy_across.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "controller/bundle/already_there.hpp"
#include "controller/bundle/folder_tree.hpp"
#include "controller/bundle/stage.hpp"
#include "util/regular_file.hpp"
#include "util/replace_file.hpp"

namespace brenvo_agent::controller::bundle {
namespace {

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::expected<void, util::IoError> copy_entry(int from, const std::string& name, int to, const std::string& copy,
                                              const struct stat& staged);

// Copies the bytes from `from` up to `to` of the file open at `source` to the
// same place in the fresh file open at `target`, leaving out blocks of zeros:
// the fresh file reads zeros there already, and writing them would take room.
std::expected<void, util::IoError> copy_range(int source, int target, off_t from, off_t to) {
  static constexpr char kZeros[65536] = {};
  char buffer[65536];
  for (off_t at = from; at < to;) {
    const auto wanted = static_cast<size_t>(std::min<off_t>(to - at, sizeof buffer));
    const ssize_t n = ::pread(source, buffer, wanted, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(util::IoError::last());
    if (n == 0) break;
    const std::string_view got(buffer, static_cast<size_t>(n));
    if (got != std::string_view(kZeros, got.size())) {
      if (::lseek(target, at, SEEK_SET) < 0) return std::unexpected(util::IoError::last());
      if (auto written = util::write_all(target, got); !written) return written;
    }
    at += n;
  }
  return {};
}

// Copies the file open at `source` to the fresh file open at `target` with its
// holes: a disk image that is mostly nothing takes no more room in the
// destination than tar gave it in the stage (cp --sparse=auto does the same).
// Where the file system cannot tell where data lies, all of it is read.
std::expected<void, util::IoError> copy_sparse(int source, int target) {
  struct stat status {};
  if (::fstat(source, &status) != 0) return std::unexpected(util::IoError::last());
  const off_t size = status.st_size;
  for (off_t at = 0; at < size;) {
    off_t data = ::lseek(source, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // a hole up to the end
    off_t hole = size;
    if (data < 0) {
      if (errno != EINVAL && errno != EOPNOTSUPP) return std::unexpected(util::IoError::last());
      data = at;
    } else if (hole = ::lseek(source, data, SEEK_HOLE); hole < 0) {
      return std::unexpected(util::IoError::last());
    }
    if (auto copied = copy_range(source, target, data, std::min(hole, size)); !copied) return copied;
    at = std::max(hole, data + 1);
  }
  if (::ftruncate(target, size) != 0) return std::unexpected(util::IoError::last());
  return {};
}

std::expected<void, util::IoError> copy_file_entry(int from, const std::string& name, int to, const std::string& copy,
                                                   const struct stat& staged) {
  auto source = util::open_regular_at(from, name, staged);
  if (!source) return std::unexpected(source.error());
  util::UniqueFd target(::openat(to, copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!target.valid()) return std::unexpected(util::IoError::last());
  if (auto copied = copy_sparse(source->get(), target.get()); !copied) return copied;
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

}  // namespace

std::expected<void, PlaceFailure> bring_over(Plan& plan) {
  for (auto& move : plan.moves) {
    auto copy = private_copy_name(move.name);
    auto copied = copy_entry(move.from, move.name, move.to, copy, move.staged);
    plan.brought.add(move.to, copy);
    if (!copied) return failed(copied.error(), false);
    move.from = move.to;
    move.from_name = std::move(copy);
  }
  return {};
}

}  // namespace brenvo_agent::controller::bundle
