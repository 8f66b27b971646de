/*
 * Keeps the marks of deploys under way as small files in the download directory. Each is named by
 * a prefix for its kind plus the 16-hex-digit hash of the destination, and holds the destination
 * text itself. Setting a mark writes it through replace_file with mode 0600 and the caller's
 * syncs; clearing one unlinks it and ignores failure; checking one is an lstat. marked_dests reads
 * the folder back and keeps only marks whose text hashes to their own name and passes
 * check_dest_path, so a stray or altered file never yields a destination. The across and
 * placed-across marks are written only when absent, so the first one's time and text stay.
 */
#include "controller/bundle/deploys_under_way.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>

#include "controller/bundle/dest_path.hpp"
#include "controller/bundle/folder_tree.hpp"
#include "util/private_name.hpp"
#include "util/regular_file.hpp"
#include "util/replace_file.hpp"
#include "util/unique_fd.hpp"

namespace brenvo_agent::controller::bundle {
namespace {

// 64-bit FNV-1a: stable across builds and runs, unlike std::hash.
uint64_t fnv1a(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Each prefix ends in "-" and none is another with more added, so is_marker_name can test them one
// by one; kPlacedAcrossPrefix has no DeployKind, so marked_dests never lists its destinations,
// though its names still count as markers.
constexpr std::string_view kUnpackPrefix = ".unpacking-";
constexpr std::string_view kCopyPrefix = ".copying-";
constexpr std::string_view kRenamedPrefix = ".renamed-";
constexpr std::string_view kAcrossPrefix = ".across-";
constexpr std::string_view kPlacedAcrossPrefix = ".placed-across-";

std::filesystem::path marker(const platform::Paths& paths, std::string_view prefix, std::string_view dest) {
  return paths.download_dir / (std::string(prefix) + dest_hash(dest));
}

std::filesystem::path copy_marker(const platform::Paths& paths, std::string_view dest) {
  return marker(paths, kCopyPrefix, dest);
}

std::filesystem::path renamed_marker(const platform::Paths& paths, std::string_view dest) {
  return marker(paths, kRenamedPrefix, dest);
}

std::filesystem::path across_marker(const platform::Paths& paths, std::string_view dest) {
  return marker(paths, kAcrossPrefix, dest);
}

std::string_view prefix_of(DeployKind kind) {
  switch (kind) {
    case DeployKind::unpack:
      return kUnpackPrefix;
    case DeployKind::copy:
      return kCopyPrefix;
    case DeployKind::copy_renamed:
      return kRenamedPrefix;
    case DeployKind::across:
      return kAcrossPrefix;
  }
  // Reached only for a value outside the four enumerators; such a value falls back to the unpack
  // prefix.
  return kUnpackPrefix;
}

// The text of the file `name` in the folder open at `folder`, if it is a
// regular file (opened without waiting) of at most `limit` bytes.
std::optional<std::string> small_file(int folder, const std::string& name, size_t limit) {
  struct stat status {};
  if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  auto fd = util::open_regular_at(folder, name, status);
  if (!fd) return std::nullopt;
  // One byte more than `limit` is read so that an overlong file can be told apart: with limit 10,
  // reading 11 bytes means too long and gives nullopt, while a 10-byte file is returned whole.
  std::string text(limit + 1, '\0');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd->get(), text.data() + done, text.size() - done);
    // A read cut by a signal is tried again; end of file or another error ends the loop with what
    // was read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done > limit) return std::nullopt;
  text.resize(done);
  return text;
}

std::expected<void, util::IoError> mark(const std::filesystem::path& marker, std::string_view dest,
                                        const util::Syncs& syncs) {
  return util::replace_file(marker, [&](int fd) { return util::write_all(fd, dest); }, 0600, syncs);
}

// When the marker cannot be looked at, placing again is the safe answer.
bool marked(const std::filesystem::path& marker) {
  struct stat status {};
  // True when lstat finds the marker, and also when it fails for any reason but ENOENT (EACCES,
  // say): only a clear "no such file" counts as unmarked.
  return ::lstat(marker.c_str(), &status) == 0 || errno != ENOENT;
}

}  // namespace

// Zero-padded lowercase hex, always 16 digits, the form is_marker_name checks.
std::string dest_hash(std::string_view dest) { return fmt::format("{:016x}", fnv1a(dest)); }

std::filesystem::path unpack_marker(const platform::Paths& paths, std::string_view dest) {
  return marker(paths, kUnpackPrefix, dest);
}

bool is_marker_name(std::string_view name) {
  const auto hash_of = [&](std::string_view prefix) {
    // The min keeps substr from throwing std::out_of_range on a name shorter than the prefix; such
    // a name then fails the starts_with test.
    const auto hash = name.substr(std::min(prefix.size(), name.size()));
    return name.starts_with(prefix) && hash.size() == 16 &&
           std::ranges::all_of(hash, [](char c) { return std::string_view("0123456789abcdef").find(c) != std::string_view::npos; });
  };
  return hash_of(kUnpackPrefix) || hash_of(kCopyPrefix) || hash_of(kRenamedPrefix) || hash_of(kAcrossPrefix) ||
         hash_of(kPlacedAcrossPrefix);
}

std::vector<std::string> marked_dests(const platform::Paths& paths, DeployKind kind) {
  const auto prefix = prefix_of(kind);
  std::vector<std::string> dests;
  // A download folder that cannot be opened or listed gives an empty list rather than an error.
  util::UniqueFd folder(::open(paths.download_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return dests;
  auto names = names_in(folder.get());
  if (!names) return dests;
  for (const auto& name : *names) {
    if (!name.starts_with(prefix) || !is_marker_name(name)) continue;
    auto dest = small_file(folder.get(), name, PATH_MAX);
    // Rebuilding the marker's name from its text drops a file whose text does not hash to its own
    // name; check_dest_path drops text that is no acceptable destination.
    if (!dest || marker(paths, prefix, *dest).filename() != name || !check_dest_path(*dest)) continue;
    dests.push_back(std::move(*dest));
  }
  return dests;
}

std::expected<void, util::IoError> mark_unpacking(const platform::Paths& paths, std::string_view dest,
                                                  const util::Syncs& syncs) {
  return mark(unpack_marker(paths, dest), dest, syncs);
}

bool unpack_unfinished(const platform::Paths& paths, std::string_view dest) { return marked(unpack_marker(paths, dest)); }

// The result of unlink is ignored: a marker already gone leaves the same state as one just
// removed.
void mark_unpacked(const platform::Paths& paths, std::string_view dest) { ::unlink(unpack_marker(paths, dest).c_str()); }

std::expected<void, util::IoError> mark_copying(const platform::Paths& paths, std::string_view dest,
                                                const util::Syncs& syncs) {
  return mark(copy_marker(paths, dest), dest, syncs);
}

std::expected<void, util::IoError> mark_copy_renamed(const platform::Paths& paths, std::string_view dest,
                                                     const util::Syncs& syncs) {
  return mark(renamed_marker(paths, dest), dest, syncs);
}

bool copy_unfinished(const platform::Paths& paths, std::string_view dest) { return marked(copy_marker(paths, dest)); }

// When the mark cannot be looked at, removing nothing is the safe answer.
bool copy_renamed(const platform::Paths& paths, std::string_view dest) {
  struct stat status {};
  // Unlike marked, any lstat failure counts as unmarked here, so a mark that cannot be seen never
  // lets a removal take what stands at `dest`.
  return ::lstat(renamed_marker(paths, dest).c_str(), &status) == 0;
}

void mark_copied(const platform::Paths& paths, std::string_view dest) { ::unlink(copy_marker(paths, dest).c_str()); }

void clear_copy_renamed(const platform::Paths& paths, std::string_view dest) {
  ::unlink(renamed_marker(paths, dest).c_str());
}

std::expected<void, util::IoError> mark_copying_across(const platform::Paths& paths, std::string_view dest,
                                                       const util::Syncs& syncs) {
  // An earlier pass that never finished may have left copies: its time stays.
  if (copy_across_began(paths, dest)) return {};
  return mark(across_marker(paths, dest), dest, syncs);
}

std::optional<std::chrono::system_clock::time_point> copy_across_began(const platform::Paths& paths,
                                                                       std::string_view dest) {
  struct stat status {};
  if (::lstat(across_marker(paths, dest).c_str(), &status) != 0) return std::nullopt;
  // The marker's modification time, set when it was written and kept since, is when the copy
  // across began.
  return util::time_point_of(status.st_mtim);
}

void mark_copied_across(const platform::Paths& paths, std::string_view dest) {
  ::unlink(across_marker(paths, dest).c_str());
}

std::expected<void, util::IoError> mark_placed_across(const platform::Paths& paths, std::string_view dest,
                                                      const util::Syncs& syncs) {
  // A mark already present, or one whose state cannot be seen, is left as it is, so later passes
  // write and sync nothing.
  if (placed_across(paths, dest)) return {};
  return mark(marker(paths, kPlacedAcrossPrefix, dest), dest, syncs);
}

bool placed_across(const platform::Paths& paths, std::string_view dest) {
  return marked(marker(paths, kPlacedAcrossPrefix, dest));
}

void mark_removed_across(const platform::Paths& paths, std::string_view dest) {
  ::unlink(marker(paths, kPlacedAcrossPrefix, dest).c_str());
}

}  // namespace brenvo_agent::controller::bundle
