/*
 * Keeps marker files in the download folder, one per destination, for an unpack under way and for
 * a copy across. Each marker's name comes from a hash of the destination text, so one destination
 * always maps to the same marker, and its content is the destination itself. Callers set a marker
 * before the work and clear it after; the check treats a marker it cannot look at as still set.
 */
#include "controller/bundle/unpack_marker.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "util/replace_file.hpp"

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

std::filesystem::path copy_marker(const platform::Paths& paths, std::string_view dest) {
  // The leading name differs from the unpack marker's, so the two marks of one destination never
  // share a file; the hash is printed as 16 zero-padded hex digits.
  return paths.download_dir / fmt::format(".copying-{:016x}", fnv1a(dest));
}

std::expected<void, util::IoError> mark(const std::filesystem::path& marker, std::string_view dest,
                                        const util::Syncs& syncs) {
  return util::replace_file(marker, [&](int fd) { return util::write_all(fd, dest); }, 0600, syncs);
}

// When the marker cannot be looked at, placing again is the safe answer.
bool marked(const std::filesystem::path& marker) {
  struct stat status {};
  // lstat does not follow a link at the marker's name, so a link there still counts as set.
  return ::lstat(marker.c_str(), &status) == 0 || errno != ENOENT;
}

}  // namespace

std::filesystem::path unpack_marker(const platform::Paths& paths, std::string_view dest) {
  return paths.download_dir / fmt::format(".unpacking-{:016x}", fnv1a(dest));
}

std::expected<void, util::IoError> mark_unpacking(const platform::Paths& paths, std::string_view dest,
                                                  const util::Syncs& syncs) {
  return mark(unpack_marker(paths, dest), dest, syncs);
}

bool unpack_unfinished(const platform::Paths& paths, std::string_view dest) { return marked(unpack_marker(paths, dest)); }

// The unlink result is ignored: a marker that stays makes the next unpack_unfinished report true
// again.
void mark_unpacked(const platform::Paths& paths, std::string_view dest) { ::unlink(unpack_marker(paths, dest).c_str()); }

std::expected<void, util::IoError> mark_copying(const platform::Paths& paths, std::string_view dest,
                                                const util::Syncs& syncs) {
  return mark(copy_marker(paths, dest), dest, syncs);
}

bool copy_unfinished(const platform::Paths& paths, std::string_view dest) { return marked(copy_marker(paths, dest)); }

void mark_copied(const platform::Paths& paths, std::string_view dest) { ::unlink(copy_marker(paths, dest).c_str()); }

}  // namespace brenvo_agent::controller::bundle
