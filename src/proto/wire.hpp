#pragma once
// Wire-format primitives shared by the encoder and the decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brenvo_agent::proto::wire {

enum Type : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

inline std::string_view type_name(int type) {
  switch (type) {
    case Varint: return "Varint";
    case SixtyFourBit: return "SixtyFourBit";
    case LengthDelimited: return "LengthDelimited";
    case StartGroup: return "StartGroup";
    case EndGroup: return "EndGroup";
    case ThirtyTwoBit: return "ThirtyTwoBit";
    default: return "?";
  }
}

inline std::size_t varint_size(std::uint64_t value) {
  // One byte per started group of 7 bits; 0 still takes one byte.
  int bits = 64 - __builtin_clzll(value | 1);
  return static_cast<std::size_t>((bits * 9 + 64) / 64);
}

inline char* write_varint(char* out, std::uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<char>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<char>(value);
  return out;
}

}  // namespace brenvo_agent::proto::wire
