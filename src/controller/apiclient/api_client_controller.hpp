#pragma once
// The controller of the agent's own calls to the server that run in the
// background: the upload of queued metrics.
#include <grpcpp/channel.h>

#include <chrono>
#include <memory>

#include "configdb/config_db.hpp"
#include "controller/controller.hpp"
#include "datadb/data_db.hpp"
#include "platform/agent_env.hpp"

namespace brenvo_agent::controller::apiclient {

class ApiClientController : public Controller {
 public:
  // Takes from `env` the settings source of its clients, the upload period, the
  // clock and the thread factory.
  ApiClientController(const platform::AgentEnv& env, std::shared_ptr<grpc::Channel> channel,
                      std::shared_ptr<configdb::ConfigDb> config_db, std::shared_ptr<datadb::DataDb> data_db);

  // Logs "start()" and spawns the upload task. Never fails.
  std::expected<void, util::BoxedError> start() override;

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<configdb::ConfigDb> config_db_;
  std::shared_ptr<datadb::DataDb> data_db_;
  settings::SettingsSource settings_;
  std::chrono::milliseconds upload_period_;
  runtime::Clock* clock_;
  runtime::ThreadFactory* threads_;
};

}  // namespace brenvo_agent::controller::apiclient
