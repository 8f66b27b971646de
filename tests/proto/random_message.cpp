/*
 * Builds seeded random messages for each message type of the package by walking descriptors
 * through protobuf reflection. fill passes each field outside a real oneof to fill_field, then
 * sets at most one member of each real oneof. fill_field chooses how many elements a field gets,
 * or whether it gets one at all. add_element makes one value per field type from edge tables, text
 * pieces or random bytes, and fills sub-messages one level shallower. All draws come from the
 * single mt19937_64 in RandomMessages, so one seed and the same calls reproduce the same message.
 */
#include "proto/random_message.hpp"

#include <limits>

#include "proto/messages.hpp"

namespace brenvo_agent::proto::test {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

std::vector<const Descriptor*> package_message_types() {
  // Naming one class of each file is enough to reach the whole package.
  const google::protobuf::FileDescriptor* files[] = {
      brenvo::agent::v1::StartupRequest::descriptor()->file(),
      brenvo::agent::v1::Config::descriptor()->file(),
      brenvo::agent::v1::MetricFamily::descriptor()->file(),
      brenvo::agent::v1::ComputerSystem::descriptor()->file(),
      brenvo::agent::v1::TunnelAgentToServer::descriptor()->file(),
  };
  std::vector<const Descriptor*> types;
  for (const auto* file : files) {
    // message_type lists only the top-level types of a file, so nested types, map entries among
    // them, are not in the result.
    for (int i = 0; i < file->message_type_count(); ++i) types.push_back(file->message_type(i));
  }
  return types;
}

// Asks the generated prototype for a new empty instance, which the returned pointer then owns.
MessagePtr new_message(const Descriptor* type) {
  return MessagePtr(google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
}

std::int64_t RandomMessages::edge_integer() {
  static const std::int64_t edges[] = {0,
                                       1,
                                       -1,
                                       127,
                                       128,
                                       300,
                                       std::numeric_limits<std::int32_t>::max(),
                                       std::numeric_limits<std::int32_t>::min(),
                                       std::numeric_limits<std::uint32_t>::max(),
                                       std::numeric_limits<std::int64_t>::max(),
                                       std::numeric_limits<std::int64_t>::min()};
  // One draw in three is a raw 64-bit value, wrapped to any int64. The rest are boundary values,
  // such as 127 and 128, where a varint grows from one byte to two.
  if (below(3) == 0) return static_cast<std::int64_t>(rng_());
  return edges[below(std::size(edges))];
}

double RandomMessages::edge_double() {
  static const double edges[] = {0.0,
                                 -0.0,
                                 1.5,
                                 -2.25,
                                 1e-300,
                                 1e300,
                                 std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN()};
  // One draw in three is uniform in [-1e6, 1e6). The rest are signed zeros, tiny and huge
  // magnitudes, both infinities or a quiet NaN.
  if (below(3) == 0) return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
  return edges[below(std::size(edges))];
}

std::string RandomMessages::text() {
  static const std::string_view pieces[] = {
      "", "a", "eth0", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", " ", "\"", "\n", std::string_view("\0", 1)};
  std::string out;
  auto count = below(4);
  // Joins zero to three pieces, so the result can be empty. The last piece is built with an
  // explicit length of 1 because a bare "\0" literal would give an empty view.
  for (std::uint64_t i = 0; i < count; ++i) out += pieces[below(std::size(pieces))];
  return out;
}

std::string RandomMessages::bytes(std::size_t max_size) {
  // The bound is max_size + 1 so the length covers 0..max_size inclusive. With the default of 8,
  // lengths run from 0 to 8.
  std::string out(below(max_size + 1), '\0');
  for (auto& c : out) c = static_cast<char>(below(256));
  return out;
}

void RandomMessages::fill(Message& message, int depth) {
  const Descriptor* type = message.GetDescriptor();
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* field = type->field(i);
    // Oneof members are handled in the loop below so that no oneof gets two members set. Synthetic
    // oneofs of proto3 optional fields are not real, so those fields still go through fill_field.
    if (field->real_containing_oneof()) continue;
    fill_field(message, field, depth);
  }
  for (int i = 0; i < type->real_oneof_decl_count(); ++i) {
    const auto* oneof = type->oneof_decl(i);
    // The extra choice leaves the oneof unset. With 2 members, choices 0 and 1 set a member and
    // choice 2 sets none.
    auto choice = below(static_cast<std::uint64_t>(oneof->field_count()) + 1);
    if (choice < static_cast<std::uint64_t>(oneof->field_count())) {
      add_element(message, oneof->field(static_cast<int>(choice)), depth);
    }
  }
}

void RandomMessages::fill_field(Message& message, const FieldDescriptor* field, int depth) {
  if (field->is_map()) {
    // Distinct keys only: the in-memory list of entries must not hold a key twice.
    const Reflection* r = message.GetReflection();
    // At depth 0 or below, maps and repeated fields stay empty. Otherwise 0 to 3 entries are
    // attempted.
    auto count = depth > 0 ? below(4) : 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      Message* entry = r->AddMessage(&message, field);
      fill(*entry, depth - 1);
      const auto* key = entry->GetDescriptor()->map_key();
      std::string k = entry->GetReflection()->GetString(*entry, key);
      // Compares the newest entry, at the last index, with every earlier one and removes it on a
      // key match. A map can therefore end with fewer entries than were drawn.
      for (int j = 0; j + 1 < r->FieldSize(message, field); ++j) {
        if (r->GetRepeatedMessage(message, field, j).GetReflection()->GetString(r->GetRepeatedMessage(message, field, j), key) == k) {
          r->RemoveLast(&message, field);
          break;
        }
      }
    }
    return;
  }
  if (field->is_repeated()) {
    auto count = depth > 0 ? below(4) : 0;
    for (std::uint64_t i = 0; i < count; ++i) add_element(message, field, depth);
    return;
  }
  // Fields with presence are absent a third of the time; plain fields are left at their default as often.
  if (below(3) == 0) return;
  // Stops singular sub-messages at depth 0. Together with depth - 1 at each nesting, this bounds
  // recursion through plain message fields.
  if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && depth <= 0) return;
  add_element(message, field, depth);
}

void RandomMessages::add_element(Message& message, const FieldDescriptor* field, int depth) {
  const Reflection* r = message.GetReflection();
  const bool repeated = field->is_repeated();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      // Narrowing keeps the low 32 bits, so 64-bit edges also hit 32-bit boundaries. For example,
      // the uint32 maximum becomes -1 and the int64 minimum becomes 0.
      auto v = static_cast<std::int32_t>(edge_integer());
      repeated ? r->AddInt32(&message, field, v) : r->SetInt32(&message, field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      auto v = edge_integer();
      repeated ? r->AddInt64(&message, field, v) : r->SetInt64(&message, field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      auto v = static_cast<std::uint32_t>(edge_integer());
      repeated ? r->AddUInt32(&message, field, v) : r->SetUInt32(&message, field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      // A negative draw wraps around. For example, -1 becomes 2^64 - 1.
      auto v = static_cast<std::uint64_t>(edge_integer());
      repeated ? r->AddUInt64(&message, field, v) : r->SetUInt64(&message, field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      bool v = below(2) == 1;
      repeated ? r->AddBool(&message, field, v) : r->SetBool(&message, field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      // Named values, and numbers the enumeration does not name (negative ones too).
      const auto* type = field->enum_type();
      // % keeps the sign of the left operand, so the first branch yields -19..19, including
      // numbers the enumeration may not name. The other branch picks a named value uniformly.
      int v = below(3) == 0 ? static_cast<int>(edge_integer() % 20)
                            : type->value(static_cast<int>(below(static_cast<std::uint64_t>(type->value_count()))))->number();
      repeated ? r->AddEnumValue(&message, field, v) : r->SetEnumValue(&message, field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      auto v = static_cast<float>(edge_double());
      repeated ? r->AddFloat(&message, field, v) : r->SetFloat(&message, field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      double v = edge_double();
      repeated ? r->AddDouble(&message, field, v) : r->SetDouble(&message, field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      // Only TYPE_BYTES fields get arbitrary bytes. String fields get text built from the pieces.
      std::string v = field->type() == FieldDescriptor::TYPE_BYTES ? bytes() : text();
      repeated ? r->AddString(&message, field, std::move(v)) : r->SetString(&message, field, std::move(v));
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      // MutableMessage creates the singular sub-message and marks it present. Both kinds are
      // filled one level shallower.
      Message* sub = repeated ? r->AddMessage(&message, field) : r->MutableMessage(&message, field);
      fill(*sub, depth - 1);
      break;
    }
  }
}

}  // namespace brenvo_agent::proto::test
