// Encoding in two passes over the message tree: the first computes the size of
// every nested message (in the order they will be written), the second writes
// forward into a buffer of the exact size, so no byte is ever moved.
#include <cstring>

#include "proto/codec.hpp"
#include "proto/encode_into.hpp"
#include "proto/field_table.hpp"
#include "proto/wire.hpp"

namespace brenvo_agent::proto {
namespace {

using google::protobuf::Message;
using google::protobuf::Reflection;

// A plain number is left out at its default; a float or double is left out when
// it compares equal to zero (so -0.0 is left out and NaN is written).
bool is_default(const Message& m, const Reflection* r, const FieldInfo& f) {
  switch (f.kind) {
    case Kind::Int32:
    case Kind::SInt32:
    case Kind::SFixed32: return r->GetInt32(m, f.field) == 0;
    case Kind::Int64:
    case Kind::SInt64:
    case Kind::SFixed64: return r->GetInt64(m, f.field) == 0;
    case Kind::UInt32:
    case Kind::Fixed32: return r->GetUInt32(m, f.field) == 0;
    case Kind::UInt64:
    case Kind::Fixed64: return r->GetUInt64(m, f.field) == 0;
    case Kind::Bool: return !r->GetBool(m, f.field);
    case Kind::Enum: return r->GetEnumValue(m, f.field) == 0;
    case Kind::Float: return r->GetFloat(m, f.field) == 0.0f;
    case Kind::Double: return r->GetDouble(m, f.field) == 0.0;
    case Kind::String:
    case Kind::Bytes: {
      std::string scratch;
      return r->GetStringReference(m, f.field, &scratch).empty();
    }
    case Kind::Message: return !r->HasField(m, f.field);
  }
  return true;
}

// The varint or fixed-width bits of a singular number; `index` < 0 reads a singular field.
std::uint64_t number_bits(const Message& m, const Reflection* r, const FieldInfo& f, int index) {
  const auto* d = f.field;
  switch (f.kind) {
    case Kind::Int32:
    case Kind::SFixed32: {
      std::int32_t v = index < 0 ? r->GetInt32(m, d) : r->GetRepeatedInt32(m, d, index);
      // Negative int32 values are sign-extended to ten-byte varints; sfixed32 keeps 32 bits.
      return f.kind == Kind::Int32 ? static_cast<std::uint64_t>(static_cast<std::int64_t>(v))
                                   : static_cast<std::uint32_t>(v);
    }
    case Kind::SInt32: return wire::zigzag32(index < 0 ? r->GetInt32(m, d) : r->GetRepeatedInt32(m, d, index));
    case Kind::Int64:
    case Kind::SFixed64:
      return static_cast<std::uint64_t>(index < 0 ? r->GetInt64(m, d) : r->GetRepeatedInt64(m, d, index));
    case Kind::SInt64: return wire::zigzag64(index < 0 ? r->GetInt64(m, d) : r->GetRepeatedInt64(m, d, index));
    case Kind::UInt32:
    case Kind::Fixed32: return index < 0 ? r->GetUInt32(m, d) : r->GetRepeatedUInt32(m, d, index);
    case Kind::UInt64:
    case Kind::Fixed64: return index < 0 ? r->GetUInt64(m, d) : r->GetRepeatedUInt64(m, d, index);
    case Kind::Bool: return (index < 0 ? r->GetBool(m, d) : r->GetRepeatedBool(m, d, index)) ? 1 : 0;
    case Kind::Enum:
      return static_cast<std::uint64_t>(
          static_cast<std::int64_t>(index < 0 ? r->GetEnumValue(m, d) : r->GetRepeatedEnumValue(m, d, index)));
    case Kind::Float: {
      float v = index < 0 ? r->GetFloat(m, d) : r->GetRepeatedFloat(m, d, index);
      std::uint32_t bits;
      std::memcpy(&bits, &v, 4);
      return bits;
    }
    case Kind::Double: {
      double v = index < 0 ? r->GetDouble(m, d) : r->GetRepeatedDouble(m, d, index);
      std::uint64_t bits;
      std::memcpy(&bits, &v, 8);
      return bits;
    }
    default: return 0;
  }
}

std::size_t number_size(const FieldInfo& f, std::uint64_t bits) {
  switch (f.wire_type) {
    case wire::ThirtyTwoBit: return 4;
    case wire::SixtyFourBit: return 8;
    default: return wire::varint_size(bits);
  }
}

char* write_number(char* out, const FieldInfo& f, std::uint64_t bits) {
  switch (f.wire_type) {
    case wire::ThirtyTwoBit:
      for (int i = 0; i < 4; ++i) *out++ = static_cast<char>(bits >> (8 * i));
      return out;
    case wire::SixtyFourBit:
      for (int i = 0; i < 8; ++i) *out++ = static_cast<char>(bits >> (8 * i));
      return out;
    default: return wire::write_varint(out, bits);
  }
}

char* write_key(char* out, const FieldInfo& f) {
  std::memcpy(out, f.key, f.key_size);
  return out + f.key_size;
}

char* write_bytes(char* out, std::string_view bytes) {
  out = wire::write_varint(out, bytes.size());
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

// First pass: sizes of nested messages and packed payloads, in writing order.
class Sizer {
 public:
  explicit Sizer(std::vector<std::size_t>& sizes) : sizes_(sizes) {}

  std::size_t message(const Message& m, const MessageTable& t) {
    const Reflection* r = m.GetReflection();
    std::size_t total = 0;
    for (const auto& f : t.fields) total += field(m, r, f);
    return total;
  }

 private:
  std::size_t field(const Message& m, const Reflection* r, const FieldInfo& f) {
    if (f.map) return map(m, r, f);
    if (f.repeated) return repeated(m, r, f);
    if (f.presence ? !r->HasField(m, f.field) : is_default(m, r, f)) return 0;
    switch (f.kind) {
      case Kind::Message: return f.key_size + nested(r->GetMessage(m, f.field), *f.message);
      case Kind::String:
      case Kind::Bytes: {
        std::string scratch;
        return f.key_size + length_delimited(r->GetStringReference(m, f.field, &scratch).size());
      }
      default: return f.key_size + number_size(f, number_bits(m, r, f, -1));
    }
  }

  std::size_t repeated(const Message& m, const Reflection* r, const FieldInfo& f) {
    int count = r->FieldSize(m, f.field);
    if (count == 0) return 0;
    std::size_t total = 0;
    if (f.packed) {
      std::size_t slot = reserve();
      for (int i = 0; i < count; ++i) total += number_size(f, number_bits(m, r, f, i));
      sizes_[slot] = total;
      return f.key_size + length_delimited(total);
    }
    if (f.kind == Kind::Message) {
      for (int i = 0; i < count; ++i) total += nested(r->GetRepeatedMessage(m, f.field, i), *f.message);
    } else {
      std::string scratch;
      for (int i = 0; i < count; ++i) {
        total += length_delimited(r->GetRepeatedStringReference(m, f.field, i, &scratch).size());
      }
    }
    return total + std::size_t{f.key_size} * static_cast<std::size_t>(count);
  }

  // A map entry leaves out a key at its default and a value at its default; a
  // message value is at its default when it would encode to nothing.
  std::size_t map(const Message& m, const Reflection* r, const FieldInfo& f) {
    int count = r->FieldSize(m, f.field);
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) {
      const Message& entry = r->GetRepeatedMessage(m, f.field, i);
      const Reflection* er = entry.GetReflection();
      std::size_t slot = reserve();
      std::size_t size = 0;
      for (const auto& ef : f.message->fields) {
        if (ef.kind == Kind::Message) {
          std::size_t value_slot = reserve();
          std::size_t value_size = message(er->GetMessage(entry, ef.field), *ef.message);
          sizes_[value_slot] = value_size;
          if (value_size > 0) size += ef.key_size + length_delimited(value_size);
        } else {
          size += plain_entry_field(entry, er, ef);
        }
      }
      sizes_[slot] = size;
      total += f.key_size + length_delimited(size);
    }
    return total;
  }

  std::size_t plain_entry_field(const Message& m, const Reflection* r, const FieldInfo& f) {
    if (is_default(m, r, f)) return 0;
    if (f.kind == Kind::String || f.kind == Kind::Bytes) {
      std::string scratch;
      return f.key_size + length_delimited(r->GetStringReference(m, f.field, &scratch).size());
    }
    return f.key_size + number_size(f, number_bits(m, r, f, -1));
  }

  std::size_t nested(const Message& m, const MessageTable& t) {
    std::size_t slot = reserve();
    std::size_t size = message(m, t);
    sizes_[slot] = size;
    return length_delimited(size);
  }

  static std::size_t length_delimited(std::size_t size) { return wire::varint_size(size) + size; }

  std::size_t reserve() {
    sizes_.push_back(0);
    return sizes_.size() - 1;
  }

  std::vector<std::size_t>& sizes_;
};

// Second pass: writes what the first pass measured, taking the sizes in order.
class Writer {
 public:
  Writer(const std::vector<std::size_t>& sizes, char* out) : sizes_(sizes), out_(out) {}

  void message(const Message& m, const MessageTable& t) {
    const Reflection* r = m.GetReflection();
    for (const auto& f : t.fields) field(m, r, f);
  }

  char* end() const { return out_; }

 private:
  void field(const Message& m, const Reflection* r, const FieldInfo& f) {
    if (f.map) return map(m, r, f);
    if (f.repeated) return repeated(m, r, f);
    if (f.presence ? !r->HasField(m, f.field) : is_default(m, r, f)) return;
    out_ = write_key(out_, f);
    switch (f.kind) {
      case Kind::Message: return nested(r->GetMessage(m, f.field), *f.message);
      case Kind::String:
      case Kind::Bytes: {
        std::string scratch;
        out_ = write_bytes(out_, r->GetStringReference(m, f.field, &scratch));
        return;
      }
      default: out_ = write_number(out_, f, number_bits(m, r, f, -1));
    }
  }

  void repeated(const Message& m, const Reflection* r, const FieldInfo& f) {
    int count = r->FieldSize(m, f.field);
    if (count == 0) return;
    if (f.packed) {
      out_ = write_key(out_, f);
      out_ = wire::write_varint(out_, next_size());
      for (int i = 0; i < count; ++i) out_ = write_number(out_, f, number_bits(m, r, f, i));
      return;
    }
    if (f.kind == Kind::Message) {
      for (int i = 0; i < count; ++i) {
        out_ = write_key(out_, f);
        nested(r->GetRepeatedMessage(m, f.field, i), *f.message);
      }
      return;
    }
    std::string scratch;
    for (int i = 0; i < count; ++i) {
      out_ = write_key(out_, f);
      out_ = write_bytes(out_, r->GetRepeatedStringReference(m, f.field, i, &scratch));
    }
  }

  void map(const Message& m, const Reflection* r, const FieldInfo& f) {
    int count = r->FieldSize(m, f.field);
    for (int i = 0; i < count; ++i) {
      const Message& entry = r->GetRepeatedMessage(m, f.field, i);
      const Reflection* er = entry.GetReflection();
      out_ = write_key(out_, f);
      out_ = wire::write_varint(out_, next_size());
      for (const auto& ef : f.message->fields) {
        if (ef.kind == Kind::Message) {
          // A value that encodes to nothing holds no nested message, so no size was measured inside it.
          std::size_t value_size = next_size();
          if (value_size == 0) continue;
          out_ = write_key(out_, ef);
          out_ = wire::write_varint(out_, value_size);
          message(er->GetMessage(entry, ef.field), *ef.message);
        } else if (!is_default(entry, er, ef)) {
          out_ = write_key(out_, ef);
          if (ef.kind == Kind::String || ef.kind == Kind::Bytes) {
            std::string scratch;
            out_ = write_bytes(out_, er->GetStringReference(entry, ef.field, &scratch));
          } else {
            out_ = write_number(out_, ef, number_bits(entry, er, ef, -1));
          }
        }
      }
    }
  }

  void nested(const Message& m, const MessageTable& t) {
    out_ = wire::write_varint(out_, next_size());
    message(m, t);
  }

  std::size_t next_size() { return sizes_[next_++]; }

  const std::vector<std::size_t>& sizes_;
  std::size_t next_ = 0;
  char* out_;
};

std::size_t measure(const Message& m, const MessageTable& t, std::vector<std::size_t>& sizes) {
  sizes.clear();
  return Sizer(sizes).message(m, t);
}

std::vector<std::size_t>& size_scratch() {
  thread_local std::vector<std::size_t> sizes;
  return sizes;
}

}  // namespace

void encode_into(const Message& message, const std::function<char*(std::size_t)>& allocate) {
  const MessageTable& table = table_for(message.GetDescriptor());
  auto& sizes = size_scratch();
  std::size_t size = measure(message, table, sizes);
  Writer writer(sizes, allocate(size));
  writer.message(message, table);
}

void encode_to(const Message& message, std::string& out) {
  encode_into(message, [&out](std::size_t size) {
    std::size_t start = out.size();
    out.resize(start + size);
    return out.data() + start;
  });
}

std::string encode(const Message& message) {
  std::string out;
  encode_to(message, out);
  return out;
}

std::size_t encoded_len(const Message& message) {
  return measure(message, table_for(message.GetDescriptor()), size_scratch());
}

}  // namespace brenvo_agent::proto
