#pragma once
// How many descriptors this process has open, to show that a failing call leaves none.
#include <dirent.h>

#include <cstddef>

namespace brenvo_agent::test_support {

inline std::size_t open_descriptors() {
  std::size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  while (::readdir(dir)) ++count;
  ::closedir(dir);
  return count;
}

}  // namespace brenvo_agent::test_support
