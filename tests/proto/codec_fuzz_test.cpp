// A bounded, seeded fuzz run over the decoder: valid encodings of random
// messages, mutated, plus hostile shapes. Nothing may crash, leak or hang, and
// whatever decodes must re-encode consistently.
#include <gtest/gtest.h>

#include "proto/codec.hpp"
#include "proto/fuzz/decode_target.hpp"
#include "proto/hex.hpp"
#include "proto/messages.hpp"
#include "proto/random_message.hpp"

using namespace brenvo_agent::proto;
using namespace brenvo_agent::proto::test;

namespace {

constexpr int inputs_per_type = 1000;

std::string random_varint(RandomMessages& random) {
  static const char* shapes[] = {"00", "7F", "80 01", "FF FF FF FF 0F", "80 80 80 80 10",
                                 "FF FF FF FF FF FF FF FF FF 01", "FF FF FF FF FF FF FF FF FF 7F", "80"};
  return from_hex(shapes[random.below(std::size(shapes))]);
}

void mutate(std::string& bytes, RandomMessages& random) {
  auto at = [&] { return bytes.empty() ? 0 : random.below(bytes.size() + 1); };
  switch (random.below(7)) {
    case 0:  // flip one bit
      if (!bytes.empty()) bytes[random.below(bytes.size())] ^= static_cast<char>(1 << random.below(8));
      break;
    case 1:  // replace one byte
      if (!bytes.empty()) bytes[random.below(bytes.size())] = static_cast<char>(random.below(256));
      break;
    case 2:  // insert random bytes
      bytes.insert(at(), random.bytes(4));
      break;
    case 3:  // insert an interesting varint (lengths, keys)
      bytes.insert(at(), random_varint(random));
      break;
    case 4:  // cut the end
      bytes.resize(at());
      break;
    case 5: {  // drop a range
      auto from = at();
      bytes.erase(from, random.below(4));
      break;
    }
    default: {  // repeat a chunk
      auto from = at();
      auto chunk = bytes.substr(from, random.below(8));
      bytes.insert(at(), chunk);
    }
  }
}

TEST(CodecFuzz, MutatedEncodingsOfEveryType) {
  RandomMessages random(20240611);
  const auto types = package_message_types();
  for (const auto* type : types) {
    for (int i = 0; i < inputs_per_type; ++i) {
      auto message = new_message(type);
      random.fill(*message);
      std::string bytes = encode(*message);
      auto mutations = 1 + random.below(4);
      for (std::uint64_t m = 0; m < mutations; ++m) mutate(bytes, random);
      // As its own type, and as another one picked at random.
      auto failure = fuzz::decode_as_type(type, bytes);
      if (!failure) failure = fuzz::decode_as_type(types[random.below(types.size())], bytes);
      ASSERT_FALSE(failure.has_value()) << type->name() << " input " << to_hex(bytes) << "\n" << *failure;
    }
  }
}

TEST(CodecFuzz, RandomBytes) {
  RandomMessages random(7);
  for (int i = 0; i < 2000; ++i) {
    std::string bytes = random.bytes(32);
    auto failure = fuzz::decode_every_type(bytes);
    ASSERT_FALSE(failure.has_value()) << to_hex(bytes) << "\n" << *failure;
  }
}

TEST(CodecFuzz, HostileShapes) {
  std::string deep_groups = std::string(100000, '\x23') + std::string(100000, '\x24');
  std::string deep_lengths;
  for (int i = 0; i < 2000; ++i) deep_lengths += from_hex("1A 7F");
  std::string many_entries;
  for (int i = 0; i < 20000; ++i) many_entries += from_hex("42 00");

  const std::string inputs[] = {
      deep_groups,
      deep_lengths,
      many_entries,
      from_hex("0A FF FF FF FF FF FF FF FF 7F"),  // a length far beyond the input
      from_hex("0A FF FF FF FF 0F 00"),
      std::string(4096, '\x80'),
      std::string(4096, '\0'),
  };
  for (const auto& bytes : inputs) {
    auto failure = fuzz::decode_every_type(bytes);
    EXPECT_FALSE(failure.has_value()) << *failure;
  }
}

TEST(CodecFuzz, ManyMapsStayLinear) {
  // One map entry in each of many configuration items: keys are tracked per map,
  // so the work grows with the input, not with its square.
  std::string bytes;
  for (int i = 0; i < 200000; ++i) bytes += from_hex("5A 02 1A 00");
  auto config = decode_as<brenvo::agent::v1::Config>(bytes);
  ASSERT_TRUE(config.has_value());
  ASSERT_EQ(config->service_instances_size(), 200000);
  EXPECT_EQ(config->service_instances(199999).metadata().count(""), 1u);
}

}  // namespace
