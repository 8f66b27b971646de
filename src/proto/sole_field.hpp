#pragma once
// Where the bytes of a message's only field are, when the message is nothing but
// that one length-delimited field in its plainest form: a one-byte key and a
// shortest-form length running to the end. Lets a large bytes field be used in
// place instead of decoded into a copy.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brenvo_agent::proto {

struct FieldBytes {
  std::size_t offset = 0;
  std::size_t size = 0;
};

// `field` must be 1..15 (a one-byte key). None when the message has any other
// form; the full decoder decides about those.
std::optional<FieldBytes> sole_bytes_field(std::string_view message, std::uint32_t field);

// The same for a message of `total_size` bytes that begins with `head` (its first
// kHeadSize bytes, or all of it when shorter), as when it sits in chunks.
inline constexpr std::size_t kHeadSize = 11;  // a key and a ten-byte length
std::optional<FieldBytes> sole_bytes_field(std::string_view head, std::size_t total_size, std::uint32_t field);

}  // namespace brenvo_agent::proto
