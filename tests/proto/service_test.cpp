/*
 * Checks the agent service's method path constants against the Agent service declared by the
 * linked schema. Also checks that to_bytes yields a message's protobuf encoding with nothing
 * added.
 */
#include <gtest/gtest.h>

#include "proto/messages.hpp"
#include "proto/service.hpp"

using namespace brenvo_agent::proto;

TEST(Service, MethodPathsMatchTheServiceDeclaration) {
  const std::pair<std::string_view, const char*> cases[] = {
      {method::GetConfig, "/brenvo.agent.v1.Agent/GetConfig"},
      {method::GetFileContents, "/brenvo.agent.v1.Agent/GetFileContents"},
      {method::GetFileInfo, "/brenvo.agent.v1.Agent/GetFileInfo"},
      {method::Startup, "/brenvo.agent.v1.Agent/Startup"},
      {method::StoreMetrics, "/brenvo.agent.v1.Agent/StoreMetrics"},
      {method::StoreRedfishComputerSystem, "/brenvo.agent.v1.Agent/StoreRedfishComputerSystem"},
      {method::Tunnel, "/brenvo.agent.v1.Agent/Tunnel"},
      {method::UpdateAgentAction, "/brenvo.agent.v1.Agent/UpdateAgentAction"},
  };
  // The schema's service declares the same eight methods in the same order.
  const auto* service = brenvo::agent::v1::StartupRequest::descriptor()->file()->FindServiceByName("Agent");
  ASSERT_NE(service, nullptr);
  // Equal counts plus per-index names pin both the set and the order of methods. A method added to
  // the schema fails here until the table lists it.
  ASSERT_EQ(service->method_count(), static_cast<int>(std::size(cases)));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(method_path(cases[i].first), cases[i].second);
    EXPECT_EQ(service->method(static_cast<int>(i))->name(), cases[i].first);
  }
}

TEST(Service, RecordBytesAreTheEncodingAlone) {
  brenvo::agent::v1::FileInfo info;
  info.set_id("a");
  info.set_size(4294967295u);
  // Key 0x0A is field 1 as length-delimited, followed by length 1 and one byte. Key 0x10 is field
  // 2 as a varint, and 2^32 - 1 takes five varint bytes.
  EXPECT_EQ(to_bytes(info), (std::vector<std::uint8_t>{0x0A, 0x01, 0x61, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
  // A message whose fields are all at their defaults encodes to nothing.
  EXPECT_TRUE(to_bytes(brenvo::agent::v1::Config{}).empty());
}
