#include "platform/device_io.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace brenvo_agent::platform {

std::expected<int, int> LinuxDeviceIo::open(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

std::expected<int, int> LinuxDeviceIo::ioctl(int fd, unsigned long request, std::uintptr_t argument) {
  const int result = ::ioctl(fd, request, argument);
  if (result < 0) return std::unexpected(errno);
  return result;
}

void LinuxDeviceIo::close(int fd) { ::close(fd); }

std::expected<int, util::IoError> DeviceFd::ioctl(unsigned long request, std::uintptr_t argument) const {
  auto result = io_->ioctl(fd_, request, argument);
  if (!result) return std::unexpected(util::IoError::from_errno(result.error()));
  return *result;
}

std::expected<DeviceFd, util::IoError> open_device(const std::shared_ptr<DeviceIo>& io, const std::string& path,
                                                   int flags) {
  if (path.find('\0') != std::string::npos) return std::unexpected(util::IoError::from_errno(EINVAL));
  auto fd = io->open(path, flags | O_CLOEXEC);
  if (!fd) return std::unexpected(util::IoError::from_errno(fd.error()));
  return DeviceFd(io, *fd);
}

}  // namespace brenvo_agent::platform
