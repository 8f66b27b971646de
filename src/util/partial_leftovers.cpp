/*
 * Sweeps away the leftover temporary files of replace_file. A path is opened as a folder and
 * passed to the descriptor form. That form hands the general private-name sweep a name test, the
 * regular-file type, the cutoff time and an unlinkat remover.
 */
#include "util/partial_leftovers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "util/private_name.hpp"
#include "util/replace_file.hpp"
#include "util/unique_fd.hpp"

namespace brenvo_agent::util {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint file_stamp_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return time_point_of(now);
}

bool is_partial_file_name(std::string_view name) { return is_private_name(name, kPartialFilePrefix); }

std::vector<std::string> remove_partial_leftovers(const std::filesystem::path& folder, TimePoint written_before) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return {};
  return remove_partial_leftovers(fd.get(), written_before);
}

std::vector<std::string> remove_partial_leftovers(int folder, TimePoint written_before) {
  // Only S_IFREG entries pass the sweep's type check, so a folder or link with a matching name
  // stays; unlinkat with flags 0 removes files only.
  return remove_private_leftovers(folder, {is_partial_file_name, S_IFREG, written_before},
                                  [](int at, const std::string& name) { return ::unlinkat(at, name.c_str(), 0) == 0; });
}

}  // namespace brenvo_agent::util
