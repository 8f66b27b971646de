// For random values of every message type: our bytes are what protobuf's parser
// reads back as the same message, protobuf's bytes are what our decoder reads
// back as the same message, and our own round trip is exact.
#include <gtest/gtest.h>

#include "proto/codec.hpp"
#include "proto/hex.hpp"
#include "proto/random_message.hpp"
#include "proto/service.hpp"

using namespace brenvo_agent::proto;
using namespace brenvo_agent::proto::test;

namespace {

constexpr int values_per_type = 150;

TEST(CodecProperty, AgreesWithProtobufForEveryMessageType) {
  RandomMessages random(42);
  auto types = package_message_types();
  ASSERT_GT(types.size(), 60u);
  for (const auto* type : types) {
    for (int i = 0; i < values_per_type; ++i) {
      auto original = new_message(type);
      random.fill(*original);
      std::string ours = encode(*original);
      ASSERT_EQ(encoded_len(*original), ours.size()) << type->name();
      auto bytes = to_bytes(*original);
      ASSERT_EQ(std::string(bytes.begin(), bytes.end()), ours) << type->name();

      std::string report;
      auto parsed = new_message(type);
      ASSERT_TRUE(parsed->ParseFromString(ours)) << type->name() << ": " << to_hex(ours);
      ASSERT_TRUE(same_values(*parsed, *original, &report)) << type->name() << ": " << to_hex(ours) << "\n" << report;

      auto decoded = new_message(type);
      auto result = decode(ours, *decoded);
      ASSERT_TRUE(result.has_value()) << type->name() << ": " << result.error().to_string();
      ASSERT_TRUE(same_values(*decoded, *original, &report)) << type->name() << "\n" << report;

      auto from_protobuf = new_message(type);
      result = decode(original->SerializeAsString(), *from_protobuf);
      ASSERT_TRUE(result.has_value()) << type->name() << ": " << result.error().to_string();
      ASSERT_TRUE(same_values(*from_protobuf, *original, &report)) << type->name() << "\n" << report;
    }
  }
}

}  // namespace
