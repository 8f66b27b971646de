#pragma once
// The lambda controller: one supervising task, run_scheduler, which every 5 s keeps
// an event loop running for each lambda trigger type of the current configuration.
#include <memory>

#include "configdb/config_db.hpp"
#include "controller/controller.hpp"
#include "controller/lambda/scheduler.hpp"
#include "platform/agent_env.hpp"

namespace brenvo_agent::controller::lambda {

class LambdaController : public Controller {
 public:
  // Takes the download directory, the reconcile period, clock and threads of `env`.
  LambdaController(std::shared_ptr<configdb::ConfigDb> config_db, const platform::AgentEnv& env);

  std::expected<void, util::BoxedError> start() override;

 private:
  std::shared_ptr<Scheduler> scheduler_;
  std::chrono::milliseconds period_;
  runtime::Clock& clock_;
  runtime::ThreadFactory& threads_;
};

}  // namespace brenvo_agent::controller::lambda
