#pragma once
// The UPS HAT on one I2C bus: the bus node opened with the HAT's address selected
// and packet error checking off, the clock its exchanges wait on, and the bus's
// process-wide lock. Closed when dropped.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/device_io.hpp"
#include "platform/device_lock.hpp"
#include "platform/i2c_device.hpp"
#include "runtime/clock.hpp"

namespace brenvo_agent::hardware::sixfab {

inline constexpr std::uint16_t kAddress = 0x41;

class Device {
 public:
  static std::expected<Device, platform::I2cDeviceError> open(const std::shared_ptr<platform::DeviceIo>& io,
                                                              std::string bus_path, runtime::Clock& clock);

  const platform::DeviceFd& fd() const { return fd_; }
  // Blocks until no other job is using the bus. Whoever reads the bus first gets
  // the HAT's reply, so an exchange holds this from its request to its last byte.
  platform::DeviceLock lock_bus() const { return platform::DeviceLock::acquire(bus_path_); }
  void wait(std::chrono::milliseconds duration) const;

 private:
  Device(platform::DeviceFd fd, std::string bus_path, runtime::Clock& clock)
      : fd_(std::move(fd)), bus_path_(std::move(bus_path)), clock_(&clock) {}

  platform::DeviceFd fd_;
  std::string bus_path_;
  runtime::Clock* clock_;
};

}  // namespace brenvo_agent::hardware::sixfab
