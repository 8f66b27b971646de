#pragma once
// A path's permission bits as four octal digits ("0600"), "missing" when it does
// not exist; links are not followed.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace brenvo_agent::test_support {

inline std::string mode_of(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return "missing";
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  return text;
}

}  // namespace brenvo_agent::test_support
