/*
 * Locates the payload of a lone length-delimited field from its key and length alone, so a message
 * held in chunks needs only its head.
 */
#include "proto/sole_field.hpp"

#include "proto/wire.hpp"

namespace brenvo_agent::proto {

std::optional<FieldBytes> sole_bytes_field(std::string_view message, std::uint32_t field) {
  return sole_bytes_field(message.substr(0, kHeadSize), message.size(), field);
}

std::optional<FieldBytes> sole_bytes_field(std::string_view head, std::size_t total_size, std::uint32_t field) {
  if (field == 0 || field > 15 || head.empty() || head.size() > total_size) return std::nullopt;
  // Field 1 needs the key byte 0x0A, that is (1 << 3) | 2.
  if (static_cast<unsigned char>(head[0]) != ((field << 3) | wire::LengthDelimited)) return std::nullopt;
  std::uint64_t length = 0;
  std::size_t at = 1;
  for (int shift = 0; at < head.size() && shift < 64; shift += 7) {
    const auto byte = static_cast<unsigned char>(head[at++]);
    length |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      // A padded length, such as 0x83 0x00 for 3, is refused.
      if (at - 1 != wire::varint_size(length)) return std::nullopt;  // padded length
      // Example: 0x0A 0x03 "abc" gives at 2 and length 3 = 5 - 2, so {2, 3}.
      if (length != total_size - at) return std::nullopt;
      return FieldBytes{at, static_cast<std::size_t>(length)};
    }
  }
  return std::nullopt;
}

}  // namespace brenvo_agent::proto
