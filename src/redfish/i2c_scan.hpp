#pragma once
// Which 7-bit addresses answer on one I2C bus.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/device_io.hpp"

namespace brenvo_agent::redfish {

// Probes every address from 0x00 to 0x7F of "<dev>/i2c-<bus>" with one SMBus
// Receive Byte, opening the node afresh for each, and lists those that answered,
// in increasing order. A node that cannot be opened, or an address the kernel
// refuses to select, fails the whole scan with the system's text. Each probe holds
// the bus's process-wide lock.
std::expected<std::vector<std::uint8_t>, std::string> scan_i2c_bus(const std::shared_ptr<platform::DeviceIo>& io,
                                                                   const std::filesystem::path& dev, std::uint8_t bus);

}  // namespace brenvo_agent::redfish
