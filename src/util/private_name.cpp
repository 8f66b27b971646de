/*
 * Makes and recognises private names: a prefix and kPrivateSuffixLength letters from kLetters.
 * private_name draws the letters from std::random_device, and both recognisers test the same
 * alphabet and length, so every name it makes is recognised. remove_private_leftovers lists the
 * folder once, then filters each name by the caller's test, the file type and the modification
 * time before calling the caller's remover.
 */
#include "util/private_name.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>

namespace brenvo_agent::util {
namespace {

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";

// The length must be exactly kPrivateSuffixLength, so a prefix followed by 11 or 13 letters is not
// a match.
bool random_letters(std::string_view text) {
  return text.size() == kPrivateSuffixLength &&
         std::ranges::all_of(text, [](char c) { return kLetters.find(c) != std::string_view::npos; });
}

// The entry names of the folder open at `folder` (which stays open). Read
// through a descriptor of its own: a duplicate would share the position of
// `folder`, so a second listing through it would find nothing.
std::vector<std::string> entry_names(int folder) {
  std::vector<std::string> names;
  const int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // closedir closes it
  if (own < 0) return names;
  DIR* listing = ::fdopendir(own);
  // fdopendir did not take the descriptor, so it is closed here.
  if (!listing) {
    ::close(own);
    return names;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

}  // namespace

std::string private_name(std::string_view prefix) {
  std::random_device device;
  std::uniform_int_distribution<size_t> pick(0, kLetters.size() - 1);
  std::string out(prefix);
  for (size_t i = 0; i < kPrivateSuffixLength; ++i) out += kLetters[pick(device)];
  return out;
}

bool is_private_name(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix) && random_letters(name.substr(prefix.size()));
}

bool ends_as_private_name(std::string_view name, std::string_view mark) {
  if (name.size() < mark.size() + kPrivateSuffixLength) return false;
  // Keeps the last mark.size() + 12 characters; for mark "-t" and a 20-character name that is its
  // last 14, starting where the mark must stand.
  const auto tail = name.substr(name.size() - mark.size() - kPrivateSuffixLength);
  return is_private_name(tail, mark);
}

std::chrono::system_clock::time_point time_point_of(const timespec& at) {
  using TimePoint = std::chrono::system_clock::time_point;
  const auto since_epoch = std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(since_epoch));
}

std::vector<std::string> remove_private_leftovers(int folder, const PrivateLeftovers& leftovers,
                                                  const std::function<bool(int, const std::string&)>& remove) {
  std::vector<std::string> removed;
  for (const auto& name : entry_names(folder)) {
    struct stat status {};
    // AT_SYMLINK_NOFOLLOW judges a link as a link, never as its target; an entry that went between
    // listing and fstatat is skipped.
    if (!leftovers.ours(name) || ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A modification time equal to the cutoff counts as possibly this run's, so the entry stays.
    if ((status.st_mode & S_IFMT) != leftovers.type || time_point_of(status.st_mtim) >= leftovers.written_before) continue;
    if (remove(folder, name)) removed.push_back(name);
  }
  return removed;
}

}  // namespace brenvo_agent::util
