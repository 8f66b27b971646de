#pragma once
#include <cstddef>
#include <functional>

#include <google/protobuf/message.h>

namespace brenvo_agent::proto {

// Measures `message`, asks `allocate` for a buffer of exactly that many bytes and
// writes the encoding into it.
void encode_into(const google::protobuf::Message& message, const std::function<char*(std::size_t)>& allocate);

}  // namespace brenvo_agent::proto
