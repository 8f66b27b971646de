#pragma once
// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final XOR.
// Lua scripts and the UPS HAT frames both use it.
#include <cstdint>
#include <string_view>

namespace brenvo_agent::util {

std::uint16_t crc16_xmodem(std::string_view bytes);

}  // namespace brenvo_agent::util
