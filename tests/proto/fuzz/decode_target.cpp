/*
 * Decodes one input under each message type of the package and checks the round trip. Whatever
 * decodes must re-encode to exactly encoded_len bytes, decode again with our decoder, and parse
 * with protobuf, and each result must equal the first by wire values. The first failing check
 * returns text naming the type. Input that no type accepts passes.
 */
#include "proto/fuzz/decode_target.hpp"

#include "proto/codec.hpp"
#include "proto/message_case.hpp"
#include "proto/random_message.hpp"

namespace brenvo_agent::proto::fuzz {

std::optional<std::string> decode_as_type(const google::protobuf::Descriptor* type, std::string_view data) {
  auto message = test::new_message(type);
  if (!decode(data, *message)) return std::nullopt;
  std::string bytes = encode(*message);
  if (bytes.size() != encoded_len(*message)) return type->name() + ": encoded length differs from the encoding";
  auto again = test::new_message(type);
  if (auto result = decode(bytes, *again); !result) {
    return type->name() + ": re-encoding does not decode: " + result.error().to_string();
  }
  std::string report;
  if (!test::same_values(*again, *message, &report)) return type->name() + ": re-encoding decodes differently\n" + report;
  auto theirs = test::new_message(type);
  if (!theirs->ParseFromString(bytes)) return type->name() + ": protobuf does not parse the re-encoding";
  if (!test::same_values(*theirs, *message, &report)) return type->name() + ": protobuf parses differently\n" + report;
  return std::nullopt;
}

std::optional<std::string> decode_every_type(std::string_view data) {
  // Built on the first call and reused for every later fuzz input.
  static const auto types = test::package_message_types();
  for (const auto* type : types) {
    if (auto failure = decode_as_type(type, data)) return failure;
  }
  return std::nullopt;
}

}  // namespace brenvo_agent::proto::fuzz
