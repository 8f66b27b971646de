#pragma once
// An I2C device node with one 7-bit slave address selected and packet error checking
// off, and the two SMBus transactions the agent uses on it.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "platform/device_io.hpp"
#include "util/io_error.hpp"

namespace brenvo_agent::platform {

struct I2cDeviceError {
  util::IoError error;
  bool from_ioctl = false;

  // "No such file or directory (os error 2)" for the open, "EBUSY: Device or
  // resource busy" for a refused request.
  std::string text() const { return from_ioctl ? error.symbolic_text() : error.text(); }
};

// Opens `path` read-write and selects `address` with the plain I2C_SLAVE request, so
// an address that a kernel driver has claimed is refused.
std::expected<DeviceFd, I2cDeviceError> open_i2c_device(const std::shared_ptr<DeviceIo>& io, const std::string& path,
                                                        std::uint16_t address);

std::expected<std::uint8_t, util::IoError> smbus_receive_byte(const DeviceFd& device);

// At most 32 bytes; the caller cuts longer data.
std::expected<void, util::IoError> smbus_block_write(const DeviceFd& device, std::uint8_t command,
                                                     std::span<const std::uint8_t> bytes);

}  // namespace brenvo_agent::platform
