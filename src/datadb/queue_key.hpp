#pragma once
// Keys of the metrics queue: the entry's id as 8 big-endian bytes, so the store's
// ascending byte order is the order in which entries were queued.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenvo_agent::datadb {

inline std::string queue_key(std::uint64_t id) {
  std::string key(8, '\0');
  for (int i = 7; i >= 0; --i, id >>= 8) key[i] = static_cast<char>(id & 0xff);
  return key;
}

// The id of a key; nullopt unless it is exactly 8 bytes.
inline std::optional<std::uint64_t> queue_id(std::string_view key) {
  if (key.size() != 8) return std::nullopt;
  std::uint64_t id = 0;
  for (char byte : key) id = (id << 8) | static_cast<unsigned char>(byte);
  return id;
}

}  // namespace brenvo_agent::datadb
