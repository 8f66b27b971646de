#pragma once
// The arm64 suite runs under a user-mode emulator, which fails an ioctl it does not
// translate with ENOSYS before the kernel sees it (GPIO, I2C and termios2 requests
// among them). Tests that need the kernel's own answer to such a request skip
// there, naming it; natively they always run.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>

#include "support/skip.hpp"

namespace brenvo_agent::test_support {

inline std::optional<std::string> unemulated_reason(int error_code, const std::string& request) {
  if (error_code != ENOSYS) return std::nullopt;
  return "the emulator running this test does not pass " + request + " on to the kernel";
}

// Sends `request` to the file at `path` (opened read-only) with a zeroed buffer.
inline std::optional<std::string> unemulated_ioctl(const char* path, unsigned long request, const std::string& name) {
  const int fd = ::open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, 512> buffer{};
  const int result = ::ioctl(fd, request, buffer.data());
  const int error_code = errno;
  ::close(fd);
  return result == -1 ? unemulated_reason(error_code, name) : std::nullopt;
}

}  // namespace brenvo_agent::test_support
