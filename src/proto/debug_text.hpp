#pragma once
// The one-line text form in which every API message is shown inside log lines.
// It is driven by the message descriptors, so it serves every message of the
// schema without per-type code.
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include <string>
#include <type_traits>

namespace brenvo_agent::proto {

// Type name and every field in tag order: `Fan { scheme: FanOn, thresholds: [], source_promql: "" }`;
// a message type without fields is its type name alone.
std::string debug_text(const google::protobuf::Message& message);

// An enumeration value: its name when the number belongs to the enumeration,
// otherwise the number in decimal (the enumerations are open).
std::string enum_text(const google::protobuf::EnumDescriptor& type, int number);

template <typename E>
  requires std::is_enum_v<E>
std::string enum_text(E value) {
  return enum_text(*google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace brenvo_agent::proto
