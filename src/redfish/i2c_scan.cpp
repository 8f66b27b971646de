#include "redfish/i2c_scan.hpp"

#include "platform/device_lock.hpp"
#include "platform/i2c_device.hpp"

namespace brenvo_agent::redfish {

std::expected<std::vector<std::uint8_t>, std::string> scan_i2c_bus(const std::shared_ptr<platform::DeviceIo>& io,
                                                                   const std::filesystem::path& dev, std::uint8_t bus) {
  const std::string path = (dev / ("i2c-" + std::to_string(bus))).string();
  std::vector<std::uint8_t> found;
  for (std::uint16_t address = 0; address <= 0x7F; ++address) {
    auto device = platform::open_i2c_device(io, path, address);
    if (!device) return std::unexpected(device.error().text());
    // Each probe takes the bus in turn with the other jobs on it, so it never lands
    // inside someone's exchange and takes a reply meant for them.
    const auto bus = platform::DeviceLock::acquire(path);
    if (platform::smbus_receive_byte(*device)) found.push_back(static_cast<std::uint8_t>(address));
  }
  return found;
}

}  // namespace brenvo_agent::redfish
