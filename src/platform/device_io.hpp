#pragma once
// The calls that reach a GPIO chip or an I2C bus: open, ioctl, write, close. The agent uses
// the Linux calls; tests put a recording fake in their place.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "util/io_error.hpp"

namespace brenvo_agent::platform {

class DeviceIo {
 public:
  virtual ~DeviceIo() = default;
  // A descriptor, or the errno.
  virtual std::expected<int, int> open(const std::string& path, int flags) = 0;
  // The ioctl's result, or the errno. `argument` is a value or a pointer, as the
  // request wants.
  virtual std::expected<int, int> ioctl(int fd, unsigned long request, std::uintptr_t argument) = 0;
  // One write(2): the count written, or the errno.
  virtual std::expected<std::size_t, int> write(int fd, std::span<const std::uint8_t> bytes) = 0;
  virtual void close(int fd) = 0;
};

class LinuxDeviceIo final : public DeviceIo {
 public:
  std::expected<int, int> open(const std::string& path, int flags) override;
  std::expected<int, int> ioctl(int fd, unsigned long request, std::uintptr_t argument) override;
  std::expected<std::size_t, int> write(int fd, std::span<const std::uint8_t> bytes) override;
  void close(int fd) override;
};

// A descriptor opened through a DeviceIo and closed through it at the end of its life.
class DeviceFd {
 public:
  DeviceFd(std::shared_ptr<DeviceIo> io, int fd) : io_(std::move(io)), fd_(fd) {}
  DeviceFd(DeviceFd&& other) noexcept : io_(std::move(other.io_)), fd_(std::exchange(other.fd_, -1)) {}
  DeviceFd& operator=(DeviceFd&& other) noexcept {
    std::swap(io_, other.io_);
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~DeviceFd() {
    if (fd_ >= 0) io_->close(fd_);
  }

  int get() const { return fd_; }
  DeviceIo& io() const { return *io_; }
  const std::shared_ptr<DeviceIo>& shared_io() const { return io_; }

  // The ioctl on this descriptor; the errno as an IoError.
  std::expected<int, util::IoError> ioctl(unsigned long request, std::uintptr_t argument) const;
  template <typename T>
  std::expected<int, util::IoError> ioctl(unsigned long request, T* record) const {
    return ioctl(request, reinterpret_cast<std::uintptr_t>(record));
  }

  // One plain write of `bytes`; the count written, or the errno as an IoError.
  std::expected<std::size_t, util::IoError> write(std::span<const std::uint8_t> bytes) const;

 private:
  std::shared_ptr<DeviceIo> io_;
  int fd_ = -1;
};

// Opens a device node. A path holding a NUL byte is refused with EINVAL rather than
// cut short at the NUL.
std::expected<DeviceFd, util::IoError> open_device(const std::shared_ptr<DeviceIo>& io, const std::string& path,
                                                   int flags);

}  // namespace brenvo_agent::platform
