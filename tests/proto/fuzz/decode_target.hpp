#pragma once
// One fuzz input run through the decoder as every message type of the package.
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>

namespace brenvo_agent::proto::fuzz {

// Decodes `data` as `type`. Whatever decodes must re-encode to bytes that decode
// to the same message, with both our decoder and protobuf's parser. Returns a
// description of the first broken expectation, if any.
std::optional<std::string> decode_as_type(const google::protobuf::Descriptor* type, std::string_view data);

// Decodes `data` as each message type, with the checks of decode_as_type. Whatever decodes must re-encode to bytes
// that decode to the same message, with both our decoder and protobuf's parser.
// Returns a description of the first broken expectation, if any.
std::optional<std::string> decode_every_type(std::string_view data);

}  // namespace brenvo_agent::proto::fuzz
