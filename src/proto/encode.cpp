// Encoding in two passes. The first walks the message through its reflection
// once and records every item to write (key, number, text or length) with the
// size of every nested message; the second writes those items forward into a
// buffer of the exact size, so no byte is ever moved.
#include <cstring>
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "proto/codec.hpp"
#include "proto/encode_into.hpp"
#include "proto/field_table.hpp"
#include "proto/wire.hpp"

namespace brenvo_agent::proto {
namespace {

using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::RepeatedPtrField;

struct Item {
  enum Kind : std::uint8_t { Varint, Fixed32, Fixed64, Bytes, Length };
  const FieldInfo* key;  // written before the value; none for packed elements
  Kind kind;
  std::uint64_t value;   // the number's bits, or a length
  const char* data;      // Bytes only
};

constexpr std::size_t block_size = 2048;  // items: 64 KiB, below the allocator's mmap threshold
using Block = std::unique_ptr<Item[]>;

// Spare blocks shared by every thread, up to 2 MiB in all (a 1,000-family
// metrics upload needs a little more). Tasks run one per thread, so blocks kept
// per thread would add up with the number of tasks; blocks kept here do not, and
// a large encoding still reuses them instead of faulting fresh pages in.
class SparePool {
 public:
  static constexpr std::size_t max_blocks = 32;
  static_assert(sizeof(Item) * block_size * max_blocks == 2 << 20);

  Block take() {
    {
      std::lock_guard lock(mutex_);
      if (!spare_.empty()) {
        Block block = std::move(spare_.back());
        spare_.pop_back();
        return block;
      }
    }
    return std::make_unique_for_overwrite<Item[]>(block_size);
  }

  // Keeps blocks from the back of `blocks` while there is room; the rest are freed.
  void give_back(std::vector<Block>& blocks, std::size_t keep) {
    {
      std::lock_guard lock(mutex_);
      while (blocks.size() > keep && spare_.size() < max_blocks) {
        spare_.push_back(std::move(blocks.back()));
        blocks.pop_back();
      }
    }
    blocks.resize(std::min(keep, blocks.size()));
  }

  std::size_t bytes() {
    std::lock_guard lock(mutex_);
    return spare_.size() * block_size * sizeof(Item);
  }

 private:
  std::mutex mutex_;
  std::vector<Block> spare_;
};

SparePool& spare_pool() {
  static SparePool pool;
  return pool;
}

// Items in fixed-size blocks: growing never moves what is recorded. Between
// calls a thread keeps only its first block (64 KiB, enough for everyday
// messages) and hands the others to the shared pool.
class ItemList {
 public:
  std::size_t size() const { return size_; }
  Item& operator[](std::size_t i) { return blocks_[i / block_size][i % block_size]; }

  void push_back(const Item& item) {
    if (size_ == blocks_.size() * block_size) blocks_.push_back(spare_pool().take());
    (*this)[size_++] = item;
  }

  // Drops the items from `size` on.
  void resize(std::size_t size) { size_ = size; }

  void clear() {
    size_ = 0;
    if (blocks_.size() > 1) spare_pool().give_back(blocks_, 1);
  }

  std::size_t capacity_bytes() const { return blocks_.size() * block_size * sizeof(Item); }

  template <typename F>
  void for_each(F&& f) const {
    for (std::size_t b = 0; b * block_size < size_; ++b) {
      std::size_t end = std::min(block_size, size_ - b * block_size);
      for (std::size_t i = 0; i < end; ++i) f(blocks_[b][i]);
    }
  }

 private:
  std::vector<Block> blocks_;
  std::size_t size_ = 0;
};

struct Plan {
  ItemList items;
  std::deque<std::string> copies;  // texts that reflection handed out as copies

  void clear() {
    items.clear();
    copies.clear();
  }
};

Item::Kind item_kind(const FieldInfo& f) {
  switch (f.wire_type) {
    case wire::ThirtyTwoBit: return Item::Fixed32;
    case wire::SixtyFourBit: return Item::Fixed64;
    default: return Item::Varint;
  }
}

std::size_t value_size(Item::Kind kind, std::uint64_t value) {
  switch (kind) {
    case Item::Fixed32: return 4;
    case Item::Fixed64: return 8;
    case Item::Varint: return wire::varint_size(value);
    default: return wire::varint_size(value) + value;
  }
}

// The varint bits of a number, or the bits of a float or double; `index` < 0 reads a singular field.
std::uint64_t number_bits(const Message& m, const Reflection* r, const FieldInfo& f, int index) {
  const auto* d = f.field;
  switch (f.kind) {
    case Kind::Int32: {
      // Negative int32 values are sign-extended to ten-byte varints.
      std::int32_t v = index < 0 ? r->GetInt32(m, d) : r->GetRepeatedInt32(m, d, index);
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    }
    case Kind::Int64:
      return static_cast<std::uint64_t>(index < 0 ? r->GetInt64(m, d) : r->GetRepeatedInt64(m, d, index));
    case Kind::UInt32: return index < 0 ? r->GetUInt32(m, d) : r->GetRepeatedUInt32(m, d, index);
    case Kind::UInt64: return index < 0 ? r->GetUInt64(m, d) : r->GetRepeatedUInt64(m, d, index);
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

// A plain number is left out at its default; a float or double is left out when
// it compares equal to zero (both signed zeros), while NaN is written.
bool is_zero(const FieldInfo& f, std::uint64_t bits) {
  if (f.kind == Kind::Float) return (bits & 0x7FFFFFFFu) == 0;
  if (f.kind == Kind::Double) return (bits & 0x7FFFFFFFFFFFFFFFu) == 0;
  return bits == 0;
}

// Repeated fields are read as whole lists rather than element by element.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
const RepeatedPtrField<Message>& messages(const Message& m, const Reflection* r, const FieldInfo& f) {
  return r->GetRepeatedPtrField<Message>(m, f.field);
}
const RepeatedPtrField<std::string>& texts(const Message& m, const Reflection* r, const FieldInfo& f) {
  return r->GetRepeatedPtrField<std::string>(m, f.field);
}
#pragma GCC diagnostic pop

class Planner {
 public:
  Planner(Plan& plan, bool generated) : plan_(plan), items_(plan.items), generated_(generated) {}

  // Records the fields of `m` and returns their encoded size: fields outside
  // one-ofs in ascending order, then the current member of each one-of.
  std::size_t message(const Message& m, const MessageTable& t) {
    const Reflection* r = generated_ ? t.generated : m.GetReflection();
    std::size_t total = 0;
    for (const FieldInfo* f : t.plain) total += field(m, r, *f);
    for (const auto* oneof : t.oneofs) {
      const auto* member = r->GetOneofFieldDescriptor(m, oneof);
      if (!member) continue;
      if (const FieldInfo* f = t.find(static_cast<std::uint32_t>(member->number()))) total += present(m, r, *f);
    }
    return total;
  }

 private:
  std::size_t field(const Message& m, const Reflection* r, const FieldInfo& f) {
    if (f.map) return map(m, r, f);
    if (f.repeated) return repeated(m, r, f);
    if (f.presence) return r->HasField(m, f.field) ? present(m, r, f) : 0;
    return plain(m, r, f);
  }

  std::size_t plain(const Message& m, const Reflection* r, const FieldInfo& f) {
    if (f.kind == Kind::String || f.kind == Kind::Bytes) {
      std::string scratch;
      const std::string& value = r->GetStringReference(m, f.field, &scratch);
      if (value.empty()) return 0;
      return bytes(f, value, scratch);
    }
    std::uint64_t bits = number_bits(m, r, f, -1);
    if (is_zero(f, bits)) return 0;
    return add(&f, item_kind(f), bits);
  }

  // A present field is written whatever its value.
  std::size_t present(const Message& m, const Reflection* r, const FieldInfo& f) {
    switch (f.kind) {
      case Kind::Message: return nested(f, r->GetMessage(m, f.field));
      case Kind::String:
      case Kind::Bytes: {
        std::string scratch;
        return bytes(f, r->GetStringReference(m, f.field, &scratch), scratch);
      }
      default: return add(&f, item_kind(f), number_bits(m, r, f, -1));
    }
  }

  std::size_t repeated(const Message& m, const Reflection* r, const FieldInfo& f) {
    if (f.kind == Kind::Message) {
      std::size_t total = 0;
      for (const Message& element : messages(m, r, f)) total += nested(f, element);
      return total;
    }
    if (f.kind == Kind::String || f.kind == Kind::Bytes) {
      std::size_t total = 0;
      for (const std::string& element : texts(m, r, f)) {
        total += f.key_size + length_delimited(element.size());
        items_.push_back({&f, Item::Bytes, element.size(), element.data()});
      }
      return total;
    }
    return packed(m, r, f);
  }

  // Numbers in a list go into one length-delimited field; an empty list writes nothing.
  std::size_t packed(const Message& m, const Reflection* r, const FieldInfo& f) {
    int count = r->FieldSize(m, f.field);
    if (count == 0) return 0;
    std::size_t header = items_.size();
    items_.push_back({&f, Item::Length, 0, nullptr});
    std::size_t payload = 0;
    for (int i = 0; i < count; ++i) payload += add(nullptr, item_kind(f), number_bits(m, r, f, i));
    items_[header].value = payload;
    return f.key_size + length_delimited(payload);
  }

  // Inside a map entry the key is left out at its default, and so is the value;
  // a message value is at its default when it would encode to nothing.
  std::size_t map(const Message& m, const Reflection* r, const FieldInfo& f) {
    const FieldInfo& key = f.message->fields[0];
    const FieldInfo& value = f.message->fields[1];
    std::size_t total = 0;
    for (const Message& entry : messages(m, r, f)) {
      const Reflection* er = generated_ ? f.message->generated : entry.GetReflection();
      std::size_t header = items_.size();
      items_.push_back({&f, Item::Length, 0, nullptr});
      std::size_t size = plain(entry, er, key);
      if (value.kind == Kind::Message) {
        std::size_t value_header = items_.size();
        std::size_t value_size = nested(value, er->GetMessage(entry, value.field));
        if (items_[value_header].value == 0) {
          items_.resize(value_header);
        } else {
          size += value_size;
        }
      } else {
        size += plain(entry, er, value);
      }
      items_[header].value = size;
      total += f.key_size + length_delimited(size);
    }
    return total;
  }

  std::size_t nested(const FieldInfo& f, const Message& m) {
    std::size_t header = items_.size();
    items_.push_back({&f, Item::Length, 0, nullptr});
    std::size_t size = message(m, *f.message);
    items_[header].value = size;
    return f.key_size + length_delimited(size);
  }

  // `value` may be `scratch` when reflection could not hand out the stored text.
  std::size_t bytes(const FieldInfo& f, const std::string& value, std::string& scratch) {
    const std::size_t size = value.size();  // before `scratch`, which may be `value`, is moved from
    const char* data = value.data();
    if (&value == &scratch) data = plan_.copies.emplace_back(std::move(scratch)).data();
    items_.push_back({&f, Item::Bytes, size, data});
    return f.key_size + length_delimited(size);
  }

  std::size_t add(const FieldInfo* key, Item::Kind kind, std::uint64_t value) {
    items_.push_back({key, kind, value, nullptr});
    return (key ? key->key_size : 0) + value_size(kind, value);
  }

  static std::size_t length_delimited(std::size_t size) { return wire::varint_size(size) + size; }

  Plan& plan_;
  ItemList& items_;
  const bool generated_;
};

char* write(char* out, const ItemList& items) {
  items.for_each([&out](const Item& item) {
    if (item.key) {
      std::memcpy(out, item.key->key, item.key->key_size);
      out += item.key->key_size;
    }
    switch (item.kind) {
      case Item::Varint:
      case Item::Length: out = wire::write_varint(out, item.value); break;
      case Item::Fixed32:
        for (int i = 0; i < 4; ++i) *out++ = static_cast<char>(item.value >> (8 * i));
        break;
      case Item::Fixed64:
        for (int i = 0; i < 8; ++i) *out++ = static_cast<char>(item.value >> (8 * i));
        break;
      case Item::Bytes:
        out = wire::write_varint(out, item.value);
        if (item.value > 0) std::memcpy(out, item.data, item.value);
        out += item.value;
        break;
    }
  });
  return out;
}

Plan& plan_scratch() {
  thread_local Plan plan;
  return plan;
}

std::size_t measure(const Message& message, Plan& plan) {
  plan.clear();
  const MessageTable& table = table_for(message.GetDescriptor());
  return Planner(plan, is_generated(message, table)).message(message, table);
}

}  // namespace

void encode_into(const Message& message, const std::function<char*(std::size_t)>& allocate) {
  Plan& plan = plan_scratch();
  std::size_t size = measure(message, plan);
  write(allocate(size), plan.items);
  plan.clear();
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

RetainedScratch retained_scratch() { return {plan_scratch().items.capacity_bytes(), spare_pool().bytes()}; }

std::size_t encoded_len(const Message& message) {
  Plan& plan = plan_scratch();
  std::size_t size = measure(message, plan);
  plan.clear();
  return size;
}

}  // namespace brenvo_agent::proto
