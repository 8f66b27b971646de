// Field types the schema never uses (zigzag and fixed-width integers, maps with
// integer keys) are left to the side: never written, and skipped like unknown
// fields when read, whatever their wire type.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>

#include "proto/codec.hpp"
#include "proto/hex.hpp"

using namespace brenvo_agent::proto;
using namespace brenvo_agent::proto::test;
using google::protobuf::Message;

namespace {

constexpr const char* kinds_file = R"pb(
  name: "brenvo_test/kinds.proto"
  package: "brenvo_test"
  syntax: "proto3"
  message_type {
    name: "Kinds"
    field { name: "zigzag" number: 1 label: LABEL_OPTIONAL type: TYPE_SINT32 }
    field { name: "fixed" number: 2 label: LABEL_OPTIONAL type: TYPE_FIXED64 }
    field { name: "by_id" number: 3 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".brenvo_test.Kinds.ByIdEntry" }
    field { name: "text" number: 4 label: LABEL_OPTIONAL type: TYPE_STRING }
    field { name: "signed_choice" number: 5 label: LABEL_OPTIONAL type: TYPE_SFIXED32 oneof_index: 0 }
    field { name: "text_choice" number: 6 label: LABEL_OPTIONAL type: TYPE_STRING oneof_index: 0 }
    field { name: "zigzags" number: 7 label: LABEL_REPEATED type: TYPE_SINT64 }
    nested_type {
      name: "ByIdEntry"
      field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 }
      field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_STRING }
      options { map_entry: true }
    }
    oneof_decl { name: "choice" }
  }
)pb";

// The pool lives as long as the process: the codec keeps its tables by descriptor.
const google::protobuf::Descriptor* kinds_type() {
  static auto* pool = new google::protobuf::DescriptorPool();
  static const google::protobuf::Descriptor* type = [] {
    google::protobuf::FileDescriptorProto file;
    if (!google::protobuf::TextFormat::ParseFromString(kinds_file, &file)) return static_cast<const google::protobuf::Descriptor*>(nullptr);
    const auto* built = pool->BuildFile(file);
    return built ? built->FindMessageTypeByName("Kinds") : nullptr;
  }();
  return type;
}

std::unique_ptr<Message> new_kinds() {
  static auto* factory = new google::protobuf::DynamicMessageFactory();
  return std::unique_ptr<Message>(factory->GetPrototype(kinds_type())->New());
}

// Every field set; `text_choice` picks the one-of member the codec knows.
std::unique_ptr<Message> filled(bool text_choice) {
  auto m = new_kinds();
  const auto* type = kinds_type();
  const auto* r = m->GetReflection();
  r->SetInt32(m.get(), type->FindFieldByName("zigzag"), -5);
  r->SetUInt64(m.get(), type->FindFieldByName("fixed"), 7);
  Message* entry = r->AddMessage(m.get(), type->FindFieldByName("by_id"));
  entry->GetReflection()->SetInt32(entry, entry->GetDescriptor()->FindFieldByName("key"), 1);
  entry->GetReflection()->SetString(entry, entry->GetDescriptor()->FindFieldByName("value"), "a");
  r->SetString(m.get(), type->FindFieldByName("text"), "t");
  if (text_choice) {
    r->SetString(m.get(), type->FindFieldByName("text_choice"), "c");
  } else {
    r->SetInt32(m.get(), type->FindFieldByName("signed_choice"), -1);
  }
  r->AddInt64(m.get(), type->FindFieldByName("zigzags"), -1);
  return m;
}

TEST(CodecFieldKinds, OnlyKnownFieldsAreWritten) {
  ASSERT_NE(kinds_type(), nullptr);
  const std::pair<bool, const char*> cases[] = {{false, "22 01 74"}, {true, "22 01 74 32 01 63"}};
  for (const auto& [text_choice, hex] : cases) {
    auto m = filled(text_choice);
    EXPECT_EQ(to_hex(encode(*m)), hex);
    EXPECT_EQ(encoded_len(*m), from_hex(hex).size());
  }
}

// Protobuf's own bytes carry varint, 64-bit, 32-bit and length-delimited values
// for the fields the codec leaves aside; each is skipped and the rest is read.
TEST(CodecFieldKinds, OtherFieldsAreSkippedWhenRead) {
  ASSERT_NE(kinds_type(), nullptr);
  for (bool text_choice : {false, true}) {
    auto original = filled(text_choice);
    auto decoded = new_kinds();
    auto result = decode(original->SerializeAsString(), *decoded);
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    auto expected = new_kinds();
    const auto* r = expected->GetReflection();
    r->SetString(expected.get(), kinds_type()->FindFieldByName("text"), "t");
    if (text_choice) r->SetString(expected.get(), kinds_type()->FindFieldByName("text_choice"), "c");
    EXPECT_EQ(decoded->SerializeAsString(), expected->SerializeAsString());
  }
}

}  // namespace
