/*
 * Builds service method paths and encodes one message into a byte vector.
 */
#include "proto/service.hpp"

#include "proto/encode_into.hpp"

namespace brenvo_agent::proto {

std::string method_path(std::string_view method) {
  std::string path = "/";
  path += service_name;
  path += '/';
  path += method;
  return path;
}

std::vector<std::uint8_t> to_bytes(const google::protobuf::Message& message) {
  std::vector<std::uint8_t> bytes;
  // The callback sizes the vector to the length it is given and returns its storage to write into.
  encode_into(message, [&bytes](std::size_t size) {
    bytes.resize(size);
    return reinterpret_cast<char*>(bytes.data());
  });
  return bytes;
}

}  // namespace brenvo_agent::proto
