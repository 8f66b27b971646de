// The schema as linked into the process: where its files are registered.
#include <gtest/gtest.h>

#include <string>

#include <google/protobuf/descriptor.h>

#include "proto/messages.hpp"

namespace {

using google::protobuf::DescriptorPool;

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

}  // namespace
