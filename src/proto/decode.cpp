// Decoding reads the input once, front to back, into the message through its
// reflection. A nested message is read against the end of the whole input and
// checked against its own declared length once its fields are read.
#include <cstring>
#include <memory>
#include <unordered_map>

#include <fmt/format.h>

#include "proto/codec.hpp"
#include "proto/field_table.hpp"
#include "util/utf8.hpp"
#include "proto/wire.hpp"

namespace brenvo_agent::proto {
namespace {

using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr int nesting_budget = 100;

// Keys already seen in one map field of one message, so that a repeated key
// replaces the earlier entry instead of adding a second one.
struct MapOwner {
  const Message* message;
  const google::protobuf::FieldDescriptor* field;
  bool operator==(const MapOwner&) const = default;
};

struct MapOwnerHash {
  std::size_t operator()(const MapOwner& owner) const {
    return std::hash<const void*>()(owner.message) * 31 + std::hash<const void*>()(owner.field);
  }
};

using MapKeys = std::unordered_map<std::string, int>;

class Decoder {
 public:
  Decoder(std::string_view bytes, DecodeError& error)
      : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(p_ + bytes.size()), error_(error) {}

  bool top_level(Message& m) {
    const MessageTable& t = table_for(m.GetDescriptor());
    const Reflection* r = m.GetReflection();
    generated_ = r == t.generated;
    while (p_ < end_) {
      if (!field(m, r, t, nesting_budget)) return false;
    }
    return true;
  }

 private:
  bool fail(std::string description) {
    error_.description = std::move(description);
    return false;
  }

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  bool varint(std::uint64_t& value) {
    value = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return fail("invalid varint");
      std::uint8_t byte = *p_++;
      value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
      if (byte < 0x80) {
        // The tenth byte may only carry the 64th bit.
        if (i == 9 && byte > 1) return fail("invalid varint");
        return true;
      }
    }
    return fail("invalid varint");
  }

  bool key(std::uint32_t& number, int& wire_type) {
    std::uint64_t value;
    if (!varint(value)) return false;
    if (value > 0xFFFFFFFFu) return fail(fmt::format("invalid key value: {}", value));
    wire_type = static_cast<int>(value & 7);
    if (wire_type > wire::ThirtyTwoBit) return fail(fmt::format("invalid wire type value: {}", wire_type));
    number = static_cast<std::uint32_t>(value >> 3);
    if (number == 0) return fail("invalid tag value: 0");
    return true;
  }

  // One key and its value, merged into `m` or skipped when `t` does not know it.
  bool field(Message& m, const Reflection* r, const MessageTable& t, int budget) {
    std::uint32_t number;
    int wire_type;
    if (!key(number, wire_type)) return false;
    const FieldInfo* f = t.find(number);
    if (f == nullptr) return skip(number, wire_type, budget);
    if (known(m, r, *f, wire_type, budget)) return true;
    // Map entries are named only by the map field that holds them.
    if (!t.map_entry) error_.path.emplace_back(t.name, f->path_name);
    return false;
  }

  bool check_wire_type(int actual, int expected) {
    if (actual == expected) return true;
    return fail(fmt::format("invalid wire type: {} (expected {})", wire::type_name(actual), wire::type_name(expected)));
  }

  bool known(Message& m, const Reflection* r, const FieldInfo& f, int wire_type, int budget) {
    if (f.map) return map_entry(m, r, f, budget);
    if (f.packed && wire_type == wire::LengthDelimited) return packed(m, r, f);
    if (!check_wire_type(wire_type, f.wire_type)) return false;
    switch (f.kind) {
      case Kind::Message: {
        if (budget == 0) return fail("recursion limit reached");
        Message* sub = f.repeated ? r->AddMessage(&m, f.field) : r->MutableMessage(&m, f.field);
        return nested(*sub, *f.message, budget - 1);
      }
      case Kind::String:
      case Kind::Bytes: return text(m, r, f);
      default: return number(m, r, f);
    }
  }

  // Reads a length prefix and the fields up to it; the nested fields may run
  // past that length, which is found and reported once they are read.
  bool nested(Message& m, const MessageTable& t, int budget) {
    const std::uint8_t* limit;
    if (!length(limit)) return false;
    const Reflection* r = generated_ ? t.generated : m.GetReflection();
    while (p_ < limit) {
      if (!field(m, r, t, budget)) return false;
    }
    if (p_ != limit) return fail("delimited length exceeded");
    return true;
  }

  bool length(const std::uint8_t*& limit) {
    std::uint64_t size;
    if (!varint(size)) return false;
    if (size > remaining()) return fail("buffer underflow");
    limit = p_ + size;
    return true;
  }

  bool text(Message& m, const Reflection* r, const FieldInfo& f) {
    const std::uint8_t* limit;
    if (!length(limit)) return false;
    std::string value(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(limit - p_));
    p_ = limit;
    if (f.kind == Kind::String && util::check_utf8(value)) {
      return fail("invalid string value: data is not UTF-8 encoded");
    }
    if (f.repeated) {
      r->AddString(&m, f.field, std::move(value));
    } else {
      r->SetString(&m, f.field, std::move(value));
    }
    return true;
  }

  bool packed(Message& m, const Reflection* r, const FieldInfo& f) {
    const std::uint8_t* limit;
    if (!length(limit)) return false;
    while (p_ < limit) {
      if (!number(m, r, f)) return false;
    }
    if (p_ != limit) return fail("delimited length exceeded");
    return true;
  }

  bool fixed(std::uint64_t& bits, int size) {
    if (remaining() < static_cast<std::size_t>(size)) return fail("buffer underflow");
    bits = 0;
    for (int i = 0; i < size; ++i) bits |= std::uint64_t{p_[i]} << (8 * i);
    p_ += size;
    return true;
  }

  bool number(Message& m, const Reflection* r, const FieldInfo& f) {
    std::uint64_t bits;
    bool read = f.wire_type == wire::Varint         ? varint(bits)
                : f.wire_type == wire::ThirtyTwoBit ? fixed(bits, 4)
                                                    : fixed(bits, 8);
    if (!read) return false;
    store(m, r, f, bits);
    return true;
  }

  // Varints wider than a 32-bit field keep their low 32 bits.
  static void store(Message& m, const Reflection* r, const FieldInfo& f, std::uint64_t bits) {
    const auto* d = f.field;
    const bool add = f.repeated;
    auto low32 = static_cast<std::uint32_t>(bits);
    switch (f.kind) {
      case Kind::Int32: {
        auto v = static_cast<std::int32_t>(low32);
        add ? r->AddInt32(&m, d, v) : r->SetInt32(&m, d, v);
        return;
      }
      case Kind::Int64: {
        auto v = static_cast<std::int64_t>(bits);
        add ? r->AddInt64(&m, d, v) : r->SetInt64(&m, d, v);
        return;
      }
      case Kind::UInt32: add ? r->AddUInt32(&m, d, low32) : r->SetUInt32(&m, d, low32); return;
      case Kind::UInt64: add ? r->AddUInt64(&m, d, bits) : r->SetUInt64(&m, d, bits); return;
      case Kind::Bool: add ? r->AddBool(&m, d, bits != 0) : r->SetBool(&m, d, bits != 0); return;
      case Kind::Enum: {
        auto v = static_cast<std::int32_t>(low32);
        add ? r->AddEnumValue(&m, d, v) : r->SetEnumValue(&m, d, v);
        return;
      }
      case Kind::Float: {
        float v;
        std::memcpy(&v, &low32, 4);
        add ? r->AddFloat(&m, d, v) : r->SetFloat(&m, d, v);
        return;
      }
      case Kind::Double: {
        double v;
        std::memcpy(&v, &bits, 8);
        add ? r->AddDouble(&m, d, v) : r->SetDouble(&m, d, v);
        return;
      }
      default: return;
    }
  }

  // A map entry is read as length-delimited whatever wire type its key carries.
  bool map_entry(Message& m, const Reflection* r, const FieldInfo& f, int budget) {
    if (budget == 0) return fail("recursion limit reached");
    Message* entry = r->AddMessage(&m, f.field);
    if (!nested(*entry, *f.message, budget - 1)) return false;
    deduplicate(m, r, f, *entry);
    return true;
  }

  // The index of a key is checked against the entry it names before use: a
  // message freed during this decoding may have had its address reused. Map
  // keys are always texts (see Kind).
  void deduplicate(Message& m, const Reflection* r, const FieldInfo& f, const Message& entry) {
    const FieldInfo& key_field = f.message->fields.front();
    std::string key = entry_key(entry, key_field);
    auto& keys = keys_for(m, f);
    int last = r->FieldSize(m, f.field) - 1;
    auto found = keys.find(key);
    if (found != keys.end() && found->second < last &&
        entry_key(r->GetRepeatedMessage(m, f.field, found->second), key_field) == key) {
      r->SwapElements(&m, f.field, found->second, last);
      r->RemoveLast(&m, f.field);
      return;
    }
    keys.insert_or_assign(std::move(key), last);
  }

  static std::string entry_key(const Message& entry, const FieldInfo& key_field) {
    return entry.GetReflection()->GetString(entry, key_field.field);
  }

  MapKeys& keys_for(const Message& m, const FieldInfo& f) { return maps_[MapOwner{&m, f.field}]; }

  // Unknown fields are skipped and dropped; each group level takes one unit of the budget.
  bool skip(std::uint32_t number, int wire_type, int budget) {
    if (budget == 0) return fail("recursion limit reached");
    std::uint64_t ignored;
    switch (wire_type) {
      case wire::Varint: return varint(ignored);
      case wire::SixtyFourBit: return fixed(ignored, 8);
      case wire::ThirtyTwoBit: return fixed(ignored, 4);
      case wire::LengthDelimited: {
        const std::uint8_t* limit;
        if (!length(limit)) return false;
        p_ = limit;
        return true;
      }
      case wire::StartGroup: return skip_group(number, budget);
      default: return fail("unexpected end group tag");
    }
  }

  bool skip_group(std::uint32_t number, int budget) {
    while (true) {
      std::uint32_t inner_number;
      int inner_wire_type;
      if (!key(inner_number, inner_wire_type)) return false;
      if (inner_wire_type == wire::EndGroup) {
        if (inner_number != number) return fail("unexpected end group tag");
        return true;
      }
      if (!skip(inner_number, inner_wire_type, budget - 1)) return false;
    }
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  DecodeError& error_;
  std::unordered_map<MapOwner, MapKeys, MapOwnerHash> maps_;
  bool generated_ = false;  // see is_generated
};

}  // namespace

std::expected<void, DecodeError> decode(std::string_view bytes, Message& out) {
  out.Clear();
  DecodeError error;
  if (Decoder(bytes, error).top_level(out)) return {};
  out.Clear();
  return std::unexpected(std::move(error));
}

}  // namespace brenvo_agent::proto
