#pragma once
// The two exchanges with the HAT. Each attempt holds the bus from its request to
// the last byte of its response, so no other job on the bus takes the reply; the
// pause after a bad response is spent without it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "hardware/sixfab/device.hpp"
#include "hardware/sixfab/error.hpp"

namespace brenvo_agent::hardware::sixfab {

// A reading: the request goes out as one SMBus block write (0x01, the count 7, the
// frame), then after `delay` a response of `count` bytes is read. Up to 10
// attempts; one whose write fails is followed by the next at once, one whose
// response fails by a 100 ms pause. When all fail: SendingFailed if any write
// failed, otherwise PerformingFailed. Gives the response's data.
std::expected<std::vector<std::uint8_t>, CommandError> perform_command(const Device& device, std::uint8_t command,
                                                                        std::chrono::milliseconds delay,
                                                                        std::size_t count);

// A setting: the 8-byte request as one plain write (a short write counts as
// failed), 10 ms, then an 8-byte reply. Two attempts without a pause; the second's
// result stands. Gives the reply's status byte, which is not judged here.
std::expected<std::uint8_t, CommandError> send_command(const Device& device, std::uint8_t command,
                                                       std::uint8_t data);

}  // namespace brenvo_agent::hardware::sixfab
