#pragma once
// The wire codec of every brenvo.agent.v1 message: one encoder and one decoder,
// both driven by the message descriptors, that decide every byte written and
// every input accepted (protobuf's own serializer and parser are never used).
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

namespace brenvo_agent::proto {

// Why a byte string did not decode: a description and the (message, field) pairs
// that were being decoded, innermost first.
struct DecodeError {
  std::string description;
  std::vector<std::pair<std::string, std::string>> path;

  // "failed to decode Protobuf message: Inner.field: Outer.field: <description>"
  std::string to_string() const;
  // DecodeError { description: "...", stack: [("Inner", "field"), ...] }
  std::string debug() const;
  bool operator==(const DecodeError&) const = default;
};

// Appends the encoding of `message` to `out`. Cannot fail. Texts are written as
// they are held: one that is not valid UTF-8 would not decode again, so code that
// puts outside texts into a message makes them valid first (util::to_valid_utf8).
void encode_to(const google::protobuf::Message& message, std::string& out);

// The encoding of `message` in a buffer allocated once at its exact size.
std::string encode(const google::protobuf::Message& message);

// The exact number of bytes `encode` produces for `message`.
std::size_t encoded_len(const google::protobuf::Message& message);

// Decodes the whole of `bytes` into `out`, which is cleared first. On failure
// `out` is left cleared: no part of a failed decoding is kept.
std::expected<void, DecodeError> decode(std::string_view bytes, google::protobuf::Message& out);

template <typename T>
std::expected<T, DecodeError> decode_as(std::string_view bytes) {
  T message;
  if (auto decoded = decode(bytes, message); !decoded) {
    return std::unexpected(std::move(decoded.error()));
  }
  return message;
}

}  // namespace brenvo_agent::proto
