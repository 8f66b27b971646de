/*
 * Renders any protobuf message as one line of text through reflection: the type name, then its
 * fields in field-number order. append_message passes each field to append_field_value, or a
 * one-of to append_oneof_value. Values go through append_singular or append_element, which recurse
 * into append_message for nested messages. Fields with presence print as None or Some(value),
 * one-ofs as Some(Member(value)), maps sorted by key, bytes as decimal lists and strings quoted.
 */
#include "proto/debug_text.hpp"

#include "util/debug_text.hpp"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <vector>

namespace brenvo_agent::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::OneofDescriptor;
using google::protobuf::Reflection;

// Declared ahead because nested messages make the value functions call back into it.
void append_message(std::string& out, const Message& message);

// Each byte prints as an unsigned decimal, e.g. the bytes 0x01 0x41 give [1, 65].
void append_bytes(std::string& out, const std::string& bytes) {
  out += '[';
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  out += ']';
}

// String and bytes fields share one C++ type; only the declared type tells them apart.
void append_string(std::string& out, const FieldDescriptor& field, const std::string& value) {
  if (field.type() == FieldDescriptor::TYPE_BYTES) {
    append_bytes(out, value);
  } else {
    util::append_quoted(out, value);
  }
}

// One value of a singular field (present or not: presence is decided by the caller).
void append_singular(std::string& out, const Message& message, const FieldDescriptor& field) {
  const Reflection& r = *message.GetReflection();
  // GetStringReference may return either the stored string or this scratch copy, so scratch must
  // live until the value is appended.
  std::string scratch;
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: out += std::to_string(r.GetInt32(message, &field)); return;
    case FieldDescriptor::CPPTYPE_INT64: out += std::to_string(r.GetInt64(message, &field)); return;
    case FieldDescriptor::CPPTYPE_UINT32: out += std::to_string(r.GetUInt32(message, &field)); return;
    case FieldDescriptor::CPPTYPE_UINT64: out += std::to_string(r.GetUInt64(message, &field)); return;
    case FieldDescriptor::CPPTYPE_DOUBLE: out += util::float_text(r.GetDouble(message, &field)); return;
    case FieldDescriptor::CPPTYPE_FLOAT: out += util::float_text(r.GetFloat(message, &field)); return;
    case FieldDescriptor::CPPTYPE_BOOL: out += r.GetBool(message, &field) ? "true" : "false"; return;
    case FieldDescriptor::CPPTYPE_ENUM:
      // Enum values go through enum_text, so a number with no named value prints as the number.
      out += enum_text(*field.enum_type(), r.GetEnumValue(message, &field));
      return;
    case FieldDescriptor::CPPTYPE_STRING:
      append_string(out, field, r.GetStringReference(message, &field, &scratch));
      return;
    case FieldDescriptor::CPPTYPE_MESSAGE: append_message(out, r.GetMessage(message, &field)); return;
  }
}

// One element of a repeated field.
void append_element(std::string& out, const Message& message, const FieldDescriptor& field, int i) {
  const Reflection& r = *message.GetReflection();
  std::string scratch;
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: out += std::to_string(r.GetRepeatedInt32(message, &field, i)); return;
    case FieldDescriptor::CPPTYPE_INT64: out += std::to_string(r.GetRepeatedInt64(message, &field, i)); return;
    case FieldDescriptor::CPPTYPE_UINT32: out += std::to_string(r.GetRepeatedUInt32(message, &field, i)); return;
    case FieldDescriptor::CPPTYPE_UINT64: out += std::to_string(r.GetRepeatedUInt64(message, &field, i)); return;
    case FieldDescriptor::CPPTYPE_DOUBLE: out += util::float_text(r.GetRepeatedDouble(message, &field, i)); return;
    case FieldDescriptor::CPPTYPE_FLOAT: out += util::float_text(r.GetRepeatedFloat(message, &field, i)); return;
    case FieldDescriptor::CPPTYPE_BOOL: out += r.GetRepeatedBool(message, &field, i) ? "true" : "false"; return;
    case FieldDescriptor::CPPTYPE_ENUM:
      out += enum_text(*field.enum_type(), r.GetRepeatedEnumValue(message, &field, i));
      return;
    case FieldDescriptor::CPPTYPE_STRING:
      append_string(out, field, r.GetRepeatedStringReference(message, &field, i, &scratch));
      return;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      append_message(out, r.GetRepeatedMessage(message, &field, i));
      return;
  }
}

void append_list(std::string& out, const Message& message, const FieldDescriptor& field) {
  const int size = message.GetReflection()->FieldSize(message, &field);
  out += '[';
  for (int i = 0; i < size; ++i) {
    if (i > 0) out += ", ";
    append_element(out, message, field, i);
  }
  out += ']';
}

// Orders map entries by key so the same map always logs the same way; the map's
// own iteration order carries no meaning.
bool key_less(const Message& a, const Message& b, const FieldDescriptor& key) {
  const Reflection& r = *a.GetReflection();
  switch (key.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return r.GetInt32(a, &key) < r.GetInt32(b, &key);
    case FieldDescriptor::CPPTYPE_INT64: return r.GetInt64(a, &key) < r.GetInt64(b, &key);
    case FieldDescriptor::CPPTYPE_UINT32: return r.GetUInt32(a, &key) < r.GetUInt32(b, &key);
    case FieldDescriptor::CPPTYPE_UINT64: return r.GetUInt64(a, &key) < r.GetUInt64(b, &key);
    case FieldDescriptor::CPPTYPE_BOOL: return r.GetBool(a, &key) < r.GetBool(b, &key);
    case FieldDescriptor::CPPTYPE_STRING: return r.GetString(a, &key) < r.GetString(b, &key);
    default: return false;  // map keys are integers, booleans or strings
  }
}

void append_map(std::string& out, const Message& message, const FieldDescriptor& field) {
  const Reflection& r = *message.GetReflection();
  const FieldDescriptor& key = *field.message_type()->map_key();
  const FieldDescriptor& value = *field.message_type()->map_value();
  std::vector<const Message*> entries;
  const int size = r.FieldSize(message, &field);
  entries.reserve(size);
  for (int i = 0; i < size; ++i) entries.push_back(&r.GetRepeatedMessage(message, &field, i));
  // stable_sort keeps entries whose keys compare equal in their stored order, as well as any key
  // type key_less does not order.
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const Message* a, const Message* b) { return key_less(*a, *b, key); });
  out += '{';
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    // Key and value are fields of the entry message, printed as plain values, e.g. {"a": 1, "b":
    // 2}.
    append_singular(out, *entries[i], key);
    out += ": ";
    append_singular(out, *entries[i], value);
  }
  out += '}';
}

void append_field_value(std::string& out, const Message& message, const FieldDescriptor& field) {
  // Maps are tested before repeated fields because a map field is also repeated. Fields without
  // presence print their value directly, set or default.
  if (field.is_map()) return append_map(out, message, field);
  if (field.is_repeated()) return append_list(out, message, field);
  if (!field.has_presence()) return append_singular(out, message, field);
  if (!message.GetReflection()->HasField(message, &field)) {
    out += "None";
    return;
  }
  out += "Some(";
  append_singular(out, message, field);
  out += ')';
}

// A one-of member's name in the text form: the member name in UpperCamelCase
// (noop_request -> NoopRequest, i2c_find_busses_response -> I2cFindBussesResponse).
std::string member_name(const FieldDescriptor& member) {
  std::string name;
  bool upper = true;
  // Only ASCII lower-case letters are raised; digits stay and every underscore is dropped, so
  // "a__b" gives "AB".
  for (char c : member.name()) {
    if (c == '_') {
      upper = true;
      continue;
    }
    name += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return name;
}

void append_oneof_value(std::string& out, const Message& message, const OneofDescriptor& oneof) {
  // Reflection gives the member that is set, or nullptr when none is. The set member then prints
  // in its own form, so a nested message appears whole.
  const FieldDescriptor* member = message.GetReflection()->GetOneofFieldDescriptor(message, &oneof);
  if (member == nullptr) {
    out += "None";
    return;
  }
  out += "Some(";
  out += member_name(*member);
  out += '(';
  append_singular(out, message, *member);
  out += "))";
}

std::vector<const FieldDescriptor*> fields_in_tag_order(const Descriptor& type) {
  std::vector<const FieldDescriptor*> fields;
  fields.reserve(type.field_count());
  for (int i = 0; i < type.field_count(); ++i) fields.push_back(type.field(i));
  // Descriptor order follows the declaration, which may differ from field numbers; sorting makes
  // the output follow the numbers.
  std::sort(fields.begin(), fields.end(),
            [](const FieldDescriptor* a, const FieldDescriptor* b) { return a->number() < b->number(); });
  return fields;
}

void append_message(std::string& out, const Message& message) {
  const Descriptor& type = *message.GetDescriptor();
  out += type.name();
  // A type with no fields prints as its bare name, with no braces.
  if (type.field_count() == 0) return;
  out += " { ";
  std::vector<const OneofDescriptor*> shown;
  bool first = true;
  for (const FieldDescriptor* field : fields_in_tag_order(type)) {
    // real_containing_oneof leaves out the synthetic one-of behind a proto3 optional field, so
    // such a field prints as Some or None on its own.
    const OneofDescriptor* oneof = field->real_containing_oneof();
    // A one-of takes the place of its lowest tag, which comes first in tag order.
    if (oneof != nullptr && std::find(shown.begin(), shown.end(), oneof) != shown.end()) continue;
    if (!first) out += ", ";
    first = false;
    if (oneof != nullptr) {
      // Recording the one-of here makes its later members skip, so each one-of appears once, under
      // its own name.
      shown.push_back(oneof);
      out += oneof->name();
      out += ": ";
      append_oneof_value(out, message, *oneof);
    } else {
      out += field->name();
      out += ": ";
      append_field_value(out, message, *field);
    }
  }
  out += " }";
}

}  // namespace

// The whole text is built in one string that every append function extends.
std::string debug_text(const Message& message) {
  std::string out;
  append_message(out, message);
  return out;
}

// FindValueByNumber gives null for a number with no named value, as an open enum can hold; the
// number then prints in decimal.
std::string enum_text(const google::protobuf::EnumDescriptor& type, int number) {
  const auto* value = type.FindValueByNumber(number);
  return value != nullptr ? value->name() : std::to_string(number);
}

}  // namespace brenvo_agent::proto
