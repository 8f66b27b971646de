#pragma once
// Responses from the HAT: read one SMBus Receive Byte at a time and checked.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "hardware/sixfab/error.hpp"
#include "platform/device_io.hpp"

namespace brenvo_agent::hardware::sixfab {

enum class Progress { ReadOn, Complete };

// What the bytes of a reading's response received so far tell, checked in this
// order: a first byte other than 0xDC; from the header on, a length above 32; at
// the last CRC byte, the CRC. Once `count` bytes are in, the response is complete
// when its frame, CRC included, ended within them; otherwise its data would reach
// the caller unchecked, so it does not fit. Bytes after the frame are ignored.
std::expected<Progress, CommandError> examine_response(std::span<const std::uint8_t> received, std::size_t count);

// Reads a reading's response of `count` bytes and gives its data. A CRC mismatch
// is logged where it is found.
std::expected<std::vector<std::uint8_t>, CommandError> read_response(const platform::DeviceFd& fd, std::size_t count);

using Reply = std::array<std::uint8_t, 8>;

// Reads the eight bytes of a setting's reply.
std::expected<Reply, CommandError> read_reply(const platform::DeviceFd& fd);

// The status byte of a setting's reply (byte 5), checked as a reading's response
// is: a length above 32 is an overrun, a frame that does not end within the eight
// bytes does not fit, and the CRC must match.
std::expected<std::uint8_t, CommandError> check_reply(const Reply& reply);

}  // namespace brenvo_agent::hardware::sixfab
