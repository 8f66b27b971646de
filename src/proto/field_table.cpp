/*
 * Builds, once per message type, a table of the fields the codec can handle: each field's kind,
 * wire type, precomputed key bytes, presence and one-of membership, sorted by number with a lookup
 * array by number. One registry behind one mutex owns every table and never removes any, so
 * references to tables stay valid. table_for adds a per-thread cache of those references, so later
 * lookups skip the lock. Tables for nested message types are built recursively and linked into the
 * field that holds them.
 */
#include "proto/field_table.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "proto/wire.hpp"

namespace brenvo_agent::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

std::optional<Kind> kind_of(const FieldDescriptor* field) {
  switch (field->type()) {
    case FieldDescriptor::TYPE_INT32: return Kind::Int32;
    case FieldDescriptor::TYPE_INT64: return Kind::Int64;
    case FieldDescriptor::TYPE_UINT32: return Kind::UInt32;
    case FieldDescriptor::TYPE_UINT64: return Kind::UInt64;
    case FieldDescriptor::TYPE_BOOL: return Kind::Bool;
    case FieldDescriptor::TYPE_ENUM: return Kind::Enum;
    case FieldDescriptor::TYPE_FLOAT: return Kind::Float;
    case FieldDescriptor::TYPE_DOUBLE: return Kind::Double;
    case FieldDescriptor::TYPE_STRING: return Kind::String;
    case FieldDescriptor::TYPE_BYTES: return Kind::Bytes;
    case FieldDescriptor::TYPE_MESSAGE: return Kind::Message;
    default: return std::nullopt;
  }
}

// A field left out here has no entry in its table's fields or by_number. This covers types with no
// Kind, such as sint32 or fixed64, and maps whose key is not a string or whose value has no Kind.
bool supported(const FieldDescriptor* field) {
  if (!kind_of(field)) return false;
  if (!field->is_map()) return true;
  const auto* entry = field->message_type();
  return entry->map_key()->type() == FieldDescriptor::TYPE_STRING && kind_of(entry->map_value());
}

std::uint8_t wire_type_of(Kind kind) {
  switch (kind) {
    case Kind::Double: return wire::SixtyFourBit;
    case Kind::Float: return wire::ThirtyTwoBit;
    case Kind::String:
    case Kind::Bytes:
    case Kind::Message: return wire::LengthDelimited;
    default: return wire::Varint;
  }
}

class Registry {
 public:
  const MessageTable& get(const Descriptor* descriptor) {
    // The lock covers the whole recursive build. build calls itself rather than get, since
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard lock(mutex_);
    return build(descriptor);
  }

 private:
  const MessageTable& build(const Descriptor* descriptor) {
    if (auto found = tables_.find(descriptor); found != tables_.end()) return *found->second;
    auto& table = *tables_.emplace(descriptor, std::make_unique<MessageTable>()).first->second;
    table.descriptor = descriptor;
    table.name = descriptor->name();
    table.map_entry = descriptor->map_key() != nullptr;
    // Only types from the generated pool get the generated factory's reflection; for other types
    // generated stays null, and the codec then uses each message's own reflection.
    if (descriptor->file()->pool() == google::protobuf::DescriptorPool::generated_pool()) {
      if (const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor)) {
        table.generated = prototype->GetReflection();
      }
    }
    std::uint32_t max_number = 0;
    for (int i = 0; i < descriptor->field_count(); ++i) {
      if (!supported(descriptor->field(i))) continue;
      table.fields.push_back(field_info(descriptor->field(i)));
      max_number = std::max(max_number, table.fields.back().number);
    }
    std::sort(table.fields.begin(), table.fields.end(),
              [](const FieldInfo& a, const FieldInfo& b) { return a.number < b.number; });
    // by_number maps a field number to its index in the sorted fields, with -1 where there is
    // none; with fields 1 and 5 it holds [-1, 0, -1, -1, -1, 1].
    table.by_number.assign(max_number + 1, -1);
    for (std::size_t i = 0; i < table.fields.size(); ++i) {
      table.by_number[table.fields[i].number] = static_cast<std::int16_t>(i);
      // The pointers in plain are taken only after fields is complete and sorted, so no later
      // push_back or sort can leave them dangling.
      if (!table.fields[i].field->real_containing_oneof()) table.plain.push_back(&table.fields[i]);
    }
    for (int i = 0; i < descriptor->real_oneof_decl_count(); ++i) table.oneofs.push_back(descriptor->oneof_decl(i));
    // Nested tables are linked after this one is registered, so recursive types terminate.
    for (auto& info : table.fields) {
      if (info.kind == Kind::Message) info.message = &build(info.field->message_type());
    }
    return table;
  }

  static FieldInfo field_info(const FieldDescriptor* field) {
    FieldInfo info;
    info.field = field;
    info.kind = *kind_of(field);
    info.wire_type = wire_type_of(info.kind);
    info.number = static_cast<std::uint32_t>(field->number());
    info.repeated = field->is_repeated();
    info.map = field->is_map();
    // Every repeated numeric field is marked packed and is encoded as one length-delimited run;
    // the decoder still accepts single elements with the element wire type.
    info.packed = info.repeated && info.wire_type != wire::LengthDelimited;
    info.presence = !info.repeated && field->has_presence();
    const auto* oneof = field->real_containing_oneof();
    // A member of a one-of is named in decode error paths by its one-of's name.
    info.path_name = oneof ? oneof->name() : field->name();
    // Packed lists and maps are keyed as length-delimited; for field 3 that gives (3 << 3) | 2 =
    // 26, a one-byte key.
    std::uint8_t key_wire = (info.packed || info.map) ? std::uint8_t{wire::LengthDelimited} : info.wire_type;
    char* end = wire::write_varint(info.key, (std::uint64_t{info.number} << 3) | key_wire);
    info.key_size = static_cast<std::uint8_t>(end - info.key);
    return info;
  }

  std::mutex mutex_;
  std::unordered_map<const Descriptor*, std::unique_ptr<MessageTable>> tables_;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

const MessageTable& table_for(const Descriptor* descriptor) {
  // Each thread remembers the tables it has asked for, so the lock is taken once per type.
  thread_local std::unordered_map<const Descriptor*, const MessageTable*> cache;
  if (auto found = cache.find(descriptor); found != cache.end()) return *found->second;
  const MessageTable& table = registry().get(descriptor);
  cache.emplace(descriptor, &table);
  return table;
}

}  // namespace brenvo_agent::proto
