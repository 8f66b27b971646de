#pragma once
// Per message type, what the codec needs to know about each field, worked out
// once from the descriptors and kept for the life of the process.
#include <cstdint>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace brenvo_agent::proto {

// The field types the schema uses. Fields of any other type (zigzag or
// fixed-width integers, groups) and maps with keys other than texts are left out
// of the tables: the decoder skips them as unknown and the encoder never writes
// them, so they can never be read or written wrongly. A test checks that every
// field of the schema is in its table.
enum class Kind : std::uint8_t {
  Int32, Int64, UInt32, UInt64, Bool, Enum, Float, Double, String, Bytes, Message,
};

struct MessageTable;

struct FieldInfo {
  const google::protobuf::FieldDescriptor* field = nullptr;
  Kind kind = Kind::Int32;
  std::uint8_t wire_type = 0;  // of one element
  bool repeated = false;
  bool packed = false;         // repeated number, written as one length-delimited field
  bool map = false;
  bool presence = false;       // written whenever present (optional, message, one-of member)
  std::uint32_t number = 0;
  std::string_view path_name;  // field name, or the one-of's name for its members
  const MessageTable* message = nullptr;  // element type of message fields and maps
  std::uint8_t key_size = 0;
  char key[5] = {};            // encoded key, with wire type 2 for packed and map fields
};

struct MessageTable {
  const google::protobuf::Descriptor* descriptor = nullptr;
  std::string_view name;
  bool map_entry = false;
  std::vector<FieldInfo> fields;        // ascending field number
  std::vector<std::int16_t> by_number;  // field number -> index in `fields`, -1 when unknown
  std::vector<const FieldInfo*> plain;  // the fields outside one-ofs, ascending
  std::vector<const google::protobuf::OneofDescriptor*> oneofs;  // real one-ofs, declaration order
  // The reflection of the generated class, shared by all its instances; asking a
  // message for its reflection costs a once-flag check on every call.
  const google::protobuf::Reflection* generated = nullptr;

  const FieldInfo* find(std::uint32_t number) const {
    if (number >= by_number.size()) return nullptr;
    int index = by_number[number];
    return index < 0 ? nullptr : &fields[static_cast<std::size_t>(index)];
  }
};

// The table of `descriptor`, built on first use together with the tables of
// every message type reachable from it.
const MessageTable& table_for(const google::protobuf::Descriptor* descriptor);

// True when `message` is an instance of the generated class of `table`; then
// every message nested in it is one too, and `generated` reflections apply.
inline bool is_generated(const google::protobuf::Message& message, const MessageTable& table) {
  return table.generated != nullptr && message.GetReflection() == table.generated;
}

}  // namespace brenvo_agent::proto
