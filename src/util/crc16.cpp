/*
 * Computes CRC-16/XMODEM one byte at a time through a 256-entry table built at compile time.
 */
#include "util/crc16.hpp"

#include <array>

namespace brenvo_agent::util {
namespace {

constexpr std::array<std::uint16_t, 256> make_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    // Each entry is one byte run through the register: it starts in the top 8 bits and is shifted
    // out over 8 steps, XORing 0x1021 whenever the top bit leaves.
    std::uint16_t crc = static_cast<std::uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
    table[byte] = crc;
  }
  return table;
}

constexpr auto kTable = make_table();

}  // namespace

std::uint16_t crc16_xmodem(std::string_view bytes) {
  std::uint16_t crc = 0;
  for (unsigned char byte : bytes) {
    // The CRC's top byte XOR the input byte picks the entry, and the low byte shifts up to meet
    // it.
    crc = static_cast<std::uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ byte) & 0xFF]);
  }
  return crc;
}

}  // namespace brenvo_agent::util
