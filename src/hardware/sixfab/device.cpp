/*
 * Opens the HAT's bus node at kAddress and keeps the path for the bus lock. It also keeps a
 * pointer to the clock, which must outlive the Device.
 */
#include "hardware/sixfab/device.hpp"

namespace brenvo_agent::hardware::sixfab {

std::expected<Device, platform::I2cDeviceError> Device::open(const std::shared_ptr<platform::DeviceIo>& io,
                                                             std::string bus_path, runtime::Clock& clock) {
  auto fd = platform::open_i2c_device(io, bus_path, kAddress);
  if (!fd) return std::unexpected(fd.error());
  return Device(std::move(*fd), std::move(bus_path), clock);
}

// Waits on the injected clock, so the clock given to open decides how each delay passes.
void Device::wait(std::chrono::milliseconds duration) const { clock_->sleep_until(clock_->now() + duration); }

}  // namespace brenvo_agent::hardware::sixfab
