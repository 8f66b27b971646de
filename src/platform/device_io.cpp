/*
 * Wraps the Linux device calls behind DeviceIo, turning a negative result into its errno. DeviceFd
 * pairs a descriptor with the DeviceIo that opened it and turns errnos into IoError. open_device
 * is the path that makes a DeviceFd.
 */
#include "platform/device_io.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace brenvo_agent::platform {

std::expected<int, int> LinuxDeviceIo::open(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags);
  // errno is read right after the failing call, before anything else can overwrite it.
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

std::expected<int, int> LinuxDeviceIo::ioctl(int fd, unsigned long request, std::uintptr_t argument) {
  const int result = ::ioctl(fd, request, argument);
  if (result < 0) return std::unexpected(errno);
  return result;
}

std::expected<std::size_t, int> LinuxDeviceIo::write(int fd, std::span<const std::uint8_t> bytes) {
  // One write only; a short count is returned as it is, not retried.
  const ssize_t written = ::write(fd, bytes.data(), bytes.size());
  if (written < 0) return std::unexpected(errno);
  return static_cast<std::size_t>(written);
}

// The result of close is ignored.
void LinuxDeviceIo::close(int fd) { ::close(fd); }

std::expected<int, util::IoError> DeviceFd::ioctl(unsigned long request, std::uintptr_t argument) const {
  auto result = io_->ioctl(fd_, request, argument);
  if (!result) return std::unexpected(util::IoError::from_errno(result.error()));
  return *result;
}

std::expected<std::size_t, util::IoError> DeviceFd::write(std::span<const std::uint8_t> bytes) const {
  auto written = io_->write(fd_, bytes);
  if (!written) return std::unexpected(util::IoError::from_errno(written.error()));
  return *written;
}

std::expected<DeviceFd, util::IoError> open_device(const std::shared_ptr<DeviceIo>& io, const std::string& path,
                                                   int flags) {
  // c_str would end the path at the first NUL and so open a different node.
  if (path.find('\0') != std::string::npos) return std::unexpected(util::IoError::from_errno(EINVAL));
  // O_CLOEXEC is always added, so the descriptor is not inherited by child processes the agent
  // runs.
  auto fd = io->open(path, flags | O_CLOEXEC);
  if (!fd) return std::unexpected(util::IoError::from_errno(fd.error()));
  // The DeviceFd keeps its own share of io, so the close goes through the same DeviceIo even after
  // the caller drops its pointer.
  return DeviceFd(io, *fd);
}

}  // namespace brenvo_agent::platform
