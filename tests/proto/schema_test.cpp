// The schema as linked into the process: where its files are registered, and
// that the codec handles every field it declares.
#include <gtest/gtest.h>

#include <string>

#include <google/protobuf/descriptor.h>

#include "proto/field_table.hpp"
#include "proto/messages.hpp"
#include "proto/random_message.hpp"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using brenvo_agent::proto::table_for;

// Files of the generated pool are found by name process-wide: a bare
// "config.proto" of any other linked schema would collide with ours.
TEST(Schema, FilesAreRegisteredUnderThePackagePath) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  // Naming one class brings its file and everything it imports into the pool.
  ASSERT_NE(brenvo::agent::v1::StartupRequest::descriptor(), nullptr);
  for (const char* name : {"agent", "config", "metrics", "redfish", "tunnel"}) {
    SCOPED_TRACE(name);
    const auto* file = pool->FindFileByName(std::string("brenvo/agent/v1/") + name + ".proto");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), "brenvo.agent.v1");
    EXPECT_EQ(pool->FindFileByName(std::string(name) + ".proto"), nullptr);
    for (int i = 0; i < file->dependency_count(); ++i) {
      EXPECT_TRUE(file->dependency(i)->name().starts_with("brenvo/agent/v1/")) << file->dependency(i)->name();
    }
  }
}

// The codec leaves out field types no message uses (see proto::Kind); a field
// of such a type added to the schema would be dropped, so it fails here first.
void expect_every_field_known(const Descriptor* type) {
  const auto& table = table_for(type);
  for (int i = 0; i < type->field_count(); ++i) {
    EXPECT_NE(table.find(static_cast<std::uint32_t>(type->field(i)->number())), nullptr)
        << type->field(i)->full_name() << " (" << type->field(i)->type_name() << ")";
  }
  for (int i = 0; i < type->nested_type_count(); ++i) expect_every_field_known(type->nested_type(i));
}

TEST(Schema, CodecKnowsEveryField) {
  for (const Descriptor* type : brenvo_agent::proto::test::package_message_types()) expect_every_field_known(type);
}

}  // namespace
