#pragma once
// The shared BitScope object as main builds it, on a test's environment: its
// blade controller is whatever the environment's serial0 is, its gauges sit in
// a registry of their own unless the test gives one.
#include <gtest/gtest.h>

#include <memory>

#include "configdb/config_db.hpp"
#include "controller/hardware/bitscope/bitscope_metrics.hpp"
#include "metrics/registry.hpp"
#include "platform/agent_env.hpp"

namespace brenvo_agent::test_support {

inline std::shared_ptr<controller::hardware::bitscope::BitScopeMetrics> bitscope_metrics(
    const platform::AgentEnv& env, std::shared_ptr<configdb::ConfigDb> config_db,
    const std::shared_ptr<::brenvo_agent::metrics::Registry>& registry =
        std::make_shared<::brenvo_agent::metrics::Registry>()) {
  auto made = controller::hardware::bitscope::BitScopeMetrics::create(env, std::move(config_db), *registry);
  if (!made) {
    ADD_FAILURE() << made.error().to_string();
    return nullptr;
  }
  return *made;
}

}  // namespace brenvo_agent::test_support
