#pragma once
// Seeded random values for every message type of the package, filled through
// reflection: edge numbers, NaN and signed zeros, unnamed enum numbers, empty
// and multi-byte texts, absent and present optionals, maps and one-of members.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "proto/message_case.hpp"

namespace brenvo_agent::proto::test {

// Every message type of brenvo.agent.v1 (map entry types excluded).
std::vector<const google::protobuf::Descriptor*> package_message_types();

// A new, empty message of `type`.
MessagePtr new_message(const google::protobuf::Descriptor* type);

class RandomMessages {
 public:
  explicit RandomMessages(std::uint64_t seed) : rng_(seed) {}

  // Fills `message` with random content, nested messages up to `depth` levels.
  void fill(google::protobuf::Message& message, int depth = 4);
  std::string text();
  std::string bytes(std::size_t max_size = 8);
  std::uint64_t below(std::uint64_t bound) { return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(rng_); }
  std::mt19937_64& rng() { return rng_; }

 private:
  void fill_field(google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field, int depth);
  void add_element(google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field, int depth);
  std::int64_t edge_integer();
  double edge_double();

  std::mt19937_64 rng_;
};

}  // namespace brenvo_agent::proto::test
