#pragma once
#include <cstddef>
#include <functional>

#include <google/protobuf/message.h>

namespace brenvo_agent::proto {

// Measures `message`, asks `allocate` for a buffer of exactly that many bytes and
// writes the encoding into it.
void encode_into(const google::protobuf::Message& message, const std::function<char*(std::size_t)>& allocate);

// The item scratch kept between encodings, in bytes: the calling thread's own and
// the spare blocks all threads share. For tests, which check that memory kept
// after large messages stays bounded however many threads encode.
struct RetainedScratch {
  std::size_t thread;
  std::size_t shared;
};
RetainedScratch retained_scratch();

}  // namespace brenvo_agent::proto
