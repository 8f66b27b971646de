/*
 * Tests handle_get_redfish_computer_system_request against a provisioned fake root. On success the
 * resolved system is returned and stored as the last computer system. When the memory total cannot
 * be read, the handler fails with Internal and stores nothing.
 */
#include "controller/apiclient/handlers/redfish_computer_system.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/bitscope_metrics.hpp"
#include "support/config_store.hpp"
#include "support/provision_env.hpp"

namespace brenvo_agent::controller::apiclient::handlers {
namespace {

TEST(RedfishComputerSystemRequest, ResolvedHostIsStoredAsTheLastSystem) {
  test_support::TempDir root;
  const auto env = test_support::provision_env(root);
  test_support::ConfigStore store;
  const auto bitscope = test_support::bitscope_metrics(env, store.shared());
  auto system = handle_get_redfish_computer_system_request(env, store.db(), *bitscope);
  ASSERT_TRUE(system.has_value());
  // The host name comes from the provisioned root.
  EXPECT_EQ(system->host_name(), "node");
  auto stored = store.db().find_last_redfish_computer_system();
  ASSERT_TRUE(stored.has_value());
  // Comparing serialized bytes checks that the stored copy equals the returned one field for
  // field.
  EXPECT_EQ(stored->SerializeAsString(), system->SerializeAsString());
}

TEST(RedfishComputerSystemRequest, UnreadableMemoryTotalIsAnInternalError) {
  test_support::TempDir root;
  const auto env = test_support::provision_env(root);
  // Removing meminfo leaves no memory total to read.
  std::filesystem::remove(env.paths.proc / "meminfo");
  test_support::ConfigStore store;
  const auto bitscope = test_support::bitscope_metrics(env, store.shared());
  auto system = handle_get_redfish_computer_system_request(env, store.db(), *bitscope);
  ASSERT_FALSE(system.has_value());
  EXPECT_EQ(system.error().code, api::Code::Internal);
  // A failed resolve leaves no last system behind.
  EXPECT_FALSE(store.db().find_last_redfish_computer_system().has_value());
}

}  // namespace
}  // namespace brenvo_agent::controller::apiclient::handlers
