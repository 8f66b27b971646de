#pragma once
// What one pass of the download loop works with.
#include <grpcpp/channel.h>

#include <memory>

#include "configdb/config_db.hpp"
#include "controller/hardware/bitscope/bitscope_metrics_fwd.hpp"
#include "platform/agent_env.hpp"

namespace brenvo_agent::controller::download {

struct DownloadContext {
  const platform::AgentEnv& env;
  configdb::ConfigDb& config_db;
  std::shared_ptr<grpc::Channel> channel;  // clients for the pass are built over it
  const hardware::bitscope::BitScopeMetrics& bitscope;  // the blade station's part of the Redfish report
};

}  // namespace brenvo_agent::controller::download
