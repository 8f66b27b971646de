#include "controller/apiclient/api_client_controller.hpp"

#include "controller/apiclient/agent_client.hpp"
#include "controller/apiclient/upload_metrics.hpp"
#include "log/log.hpp"

namespace brenvo_agent::controller::apiclient {

ApiClientController::ApiClientController(const platform::AgentEnv& env, std::shared_ptr<grpc::Channel> channel,
                                         std::shared_ptr<configdb::ConfigDb> config_db,
                                         std::shared_ptr<datadb::DataDb> data_db)
    : channel_(std::move(channel)),
      config_db_(std::move(config_db)),
      data_db_(std::move(data_db)),
      settings_(env.settings),
      upload_period_(env.periods.metrics_upload),
      clock_(env.clock),
      threads_(env.threads) {}

std::expected<void, util::BoxedError> ApiClientController::start() {
  log::trace("brenvo_agent::controller::apiclient", "start()");
  spawn_upload_metrics(new_agent_client(channel_, settings_), config_db_, data_db_, upload_period_, *clock_, *threads_);
  return {};
}

}  // namespace brenvo_agent::controller::apiclient
