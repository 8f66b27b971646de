#pragma once
// The HAT's frames, as pure functions. A request is 0xCD, the command, 0x01, a
// big-endian data length (0 or 1), the data, and the CRC-16/XMODEM of all of that,
// high byte first. A response is 0xDC, two bytes nobody looks at, a big-endian data
// length L of at most 32, L data bytes and the CRC of everything before it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "hardware/sixfab/error.hpp"

namespace brenvo_agent::hardware::sixfab {

inline constexpr std::uint8_t kRequestStart = 0xCD;
inline constexpr std::uint8_t kResponseStart = 0xDC;
inline constexpr std::size_t kHeaderSize = 5;
inline constexpr std::size_t kCrcSize = 2;
inline constexpr std::size_t kMaxDataLength = 32;

std::array<std::uint8_t, 7> request_frame(std::uint8_t command);
std::array<std::uint8_t, 8> request_frame(std::uint8_t command, std::uint8_t data);

// L, from bytes 3 and 4; `response` holds at least the header.
std::size_t data_length(std::span<const std::uint8_t> response);

// The size of a whole response carrying `length` data bytes, CRC included.
constexpr std::size_t frame_size(std::size_t length) { return kHeaderSize + length + kCrcSize; }

// Whether the two bytes after the data are the CRC of all bytes before them;
// `response` holds at least frame_size(L) bytes.
bool crc_matches(std::span<const std::uint8_t> response);

// A reading's data: none reads as 0, four or more as the big-endian number in the
// first four; one to three bytes are no reading.
std::expected<std::uint32_t, CommandError> decode_reading(std::span<const std::uint8_t> data);

}  // namespace brenvo_agent::hardware::sixfab
