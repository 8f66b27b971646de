#pragma once
// Performs the reboot and shutdown actions waiting in the configuration database.
#include <memory>

#include "configdb/config_db.hpp"
#include "controller/action/action_context.hpp"
#include "controller/controller.hpp"
#include "datadb/data_db.hpp"
#include "platform/agent_env.hpp"

namespace brenvo_agent::controller::action {

class ActionController : public Controller {
 public:
  ActionController(platform::AgentEnv env, std::shared_ptr<configdb::ConfigDb> config_db,
                   std::shared_ptr<datadb::DataDb> data_db)
      : env_(std::move(env)), config_db_(std::move(config_db)), data_db_(std::move(data_db)) {}
  // Spawns run_actions: a first load of the unattempted actions, only logged and
  // retried every period until it succeeds, then handle_actions at once and every
  // period after.
  std::expected<void, util::BoxedError> start() override;

 private:
  platform::AgentEnv env_;
  std::shared_ptr<configdb::ConfigDb> config_db_;
  std::shared_ptr<datadb::DataDb> data_db_;
};

// One load of the unattempted actions; true when it succeeded.
bool load_actions(configdb::ConfigDb& config_db);

// One handling pass: every unattempted "reboot" or "shutdown" action, in order.
void handle_actions(const ActionContext& context);

}  // namespace brenvo_agent::controller::action
