/*
 * Opens an I2C device node, selects a slave address and turns packet error checking off. It then
 * runs SMBus receive-byte and block-write transactions through the I2C_SMBUS ioctl on the
 * descriptor.
 */
#include "platform/i2c_device.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <algorithm>

namespace brenvo_agent::platform {

std::expected<DeviceFd, I2cDeviceError> open_i2c_device(const std::shared_ptr<DeviceIo>& io, const std::string& path,
                                                        std::uint16_t address) {
  auto device = open_device(io, path, O_RDWR);
  // from_ioctl false marks an open failure, so text() gives the plain text; the two ioctl failures
  // below set it true.
  if (!device) return std::unexpected(I2cDeviceError{device.error(), false});
  // I2C_SLAVE takes the address as a value, not a pointer.
  if (auto selected = device->ioctl(I2C_SLAVE, address); !selected) {
    return std::unexpected(I2cDeviceError{selected.error(), true});
  }
  // On any failure return here, the DeviceFd goes out of scope and its destructor closes the
  // descriptor.
  if (auto pec = device->ioctl(I2C_PEC, 0); !pec) return std::unexpected(I2cDeviceError{pec.error(), true});
  return std::move(*device);
}

std::expected<std::uint8_t, util::IoError> smbus_receive_byte(const DeviceFd& device) {
  i2c_smbus_data data{};
  // Receive byte has no command, so the command field is 0; the kernel fills data.byte.
  i2c_smbus_ioctl_data request{I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data};
  if (auto done = device.ioctl(I2C_SMBUS, &request); !done) return std::unexpected(done.error());
  return data.byte;
}

std::expected<void, util::IoError> smbus_block_write(const DeviceFd& device, std::uint8_t command,
                                                     std::span<const std::uint8_t> bytes) {
  i2c_smbus_data data{};
  // Longer input is cut to I2C_SMBUS_BLOCK_MAX bytes, so 40 bytes send only the first 32.
  const std::size_t count = std::min<std::size_t>(bytes.size(), I2C_SMBUS_BLOCK_MAX);
  // In the SMBus block layout, block[0] carries the count and the payload starts at block[1].
  data.block[0] = static_cast<std::uint8_t>(count);
  std::copy_n(bytes.begin(), count, data.block + 1);
  i2c_smbus_ioctl_data request{I2C_SMBUS_WRITE, command, I2C_SMBUS_BLOCK_DATA, &data};
  if (auto done = device.ioctl(I2C_SMBUS, &request); !done) return std::unexpected(done.error());
  return {};
}

}  // namespace brenvo_agent::platform
