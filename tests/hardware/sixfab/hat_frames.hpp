#pragma once
// Responses as the UPS HAT sends them, for tests: a CRC-16/XMODEM over every byte
// before it, high byte first.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "util/crc16.hpp"

namespace brenvo_agent::hardware::sixfab::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes with_crc(Bytes frame) {
  const auto crc = util::crc16_xmodem(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  return frame;
}

// 0xDC, two bytes, the length of `data` (or `length` when given), `data`, the CRC.
inline Bytes response(const Bytes& data, std::optional<std::uint16_t> length = std::nullopt,
                      std::uint8_t command = 0x0B) {
  const std::uint16_t l = length.value_or(static_cast<std::uint16_t>(data.size()));
  Bytes frame{0xDC, command, 0x01, static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(l & 0xFF)};
  frame.insert(frame.end(), data.begin(), data.end());
  return with_crc(frame);
}

// The 4-byte big-endian reading `value`.
inline Bytes reading(std::uint32_t value) {
  return response({static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                   static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}

// A setting's reply carrying `status` as its one data byte.
inline Bytes status_reply(std::uint8_t status, std::uint8_t command = 0x14) { return response({status}, {}, command); }

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace brenvo_agent::hardware::sixfab::test
