#pragma once
// The controller of the agent's own calls to the server that run in the
// background: the tunnel and the upload of queued metrics.
#include <grpcpp/channel.h>

#include <chrono>
#include <memory>

#include "configdb/config_db.hpp"
#include "controller/controller.hpp"
#include "controller/hardware/bitscope/bitscope_metrics_fwd.hpp"
#include "datadb/data_db.hpp"
#include "metrics/registry.hpp"
#include "platform/agent_env.hpp"

namespace brenvo_agent::controller::apiclient {

class ApiClientController : public Controller {
 public:
  // Keeps `env` for its tasks: the settings source of its clients, paths, periods,
  // clock, thread factory, power control and devices. `bitscope` opens the blade
  // controller for the tunnel's computer-system requests; `registry` is what the
  // tunnel's metrics request gathers.
  ApiClientController(const platform::AgentEnv& env, std::shared_ptr<grpc::Channel> channel,
                      std::shared_ptr<configdb::ConfigDb> config_db, std::shared_ptr<datadb::DataDb> data_db,
                      std::shared_ptr<hardware::bitscope::BitScopeMetrics> bitscope,
                      std::shared_ptr<metrics::Registry> registry);

  // Logs "start()" and spawns the tunnel task, then the upload task. Never fails.
  std::expected<void, util::BoxedError> start() override;

 private:
  platform::AgentEnv env_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<configdb::ConfigDb> config_db_;
  std::shared_ptr<datadb::DataDb> data_db_;
  std::shared_ptr<hardware::bitscope::BitScopeMetrics> bitscope_;
  std::shared_ptr<metrics::Registry> registry_;
};

}  // namespace brenvo_agent::controller::apiclient
