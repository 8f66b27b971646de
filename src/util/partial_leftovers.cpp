#include "util/partial_leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "util/replace_file.hpp"
#include "util/unique_fd.hpp"

namespace brenvo_agent::util {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint time_point_of(const timespec& at) {
  const auto since_epoch = std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(since_epoch));
}

bool is_leftover(int folder, const char* name, TimePoint written_before) {
  if (!is_partial_file_name(name)) return false;
  struct stat status {};
  if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(status.st_mode) && time_point_of(status.st_mtim) < written_before;
}

// The entry names of the folder open at `folder` (which stays open).
std::vector<std::string> entry_names(int folder) {
  std::vector<std::string> names;
  DIR* listing = ::fdopendir(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!listing) return names;
  while (const dirent* entry = ::readdir(listing)) names.emplace_back(entry->d_name);
  ::closedir(listing);
  return names;
}

}  // namespace

TimePoint file_stamp_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return time_point_of(now);
}

bool is_partial_file_name(std::string_view name) {
  if (!name.starts_with(kPartialFilePrefix)) return false;
  name.remove_prefix(kPartialFilePrefix.size());
  const auto random_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  return name.size() == kPartialSuffixLength && std::ranges::all_of(name, random_letter);
}

std::vector<std::string> remove_partial_leftovers(const std::filesystem::path& folder, TimePoint written_before) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return {};
  return remove_partial_leftovers(fd.get(), written_before);
}

std::vector<std::string> remove_partial_leftovers(int folder, TimePoint written_before) {
  std::vector<std::string> removed;
  for (const auto& name : entry_names(folder)) {
    if (is_leftover(folder, name.c_str(), written_before) && ::unlinkat(folder, name.c_str(), 0) == 0) {
      removed.push_back(name);
    }
  }
  return removed;
}

}  // namespace brenvo_agent::util
