#pragma once
// Removes downloaded files that neither the current nor the desired
// configuration names.
#include <memory>

#include "configdb/config_db.hpp"
#include "controller/controller.hpp"
#include "platform/agent_env.hpp"

namespace brenvo_agent::controller::file {

class FileController : public Controller {
 public:
  FileController(platform::AgentEnv env, std::shared_ptr<configdb::ConfigDb> config_db)
      : env_(std::move(env)), config_db_(std::move(config_db)) {}
  std::expected<void, util::BoxedError> start() override;

 private:
  platform::AgentEnv env_;
  std::shared_ptr<configdb::ConfigDb> config_db_;
};

// One pass: unlinks every recorded download whose id neither the current nor
// the desired configuration lists, then deletes its record. Nothing is removed
// while no current configuration exists or the desired one cannot be read. A file that cannot be unlinked keeps
// its record; files without a record are never touched. Downloads recorded as
// unsynced (left at their names by a failed folder sync) go the same way, and
// their record also when the file is already gone.
void run_cleanup_dereferenced_files(const platform::Paths& paths, configdb::ConfigDb& config_db);

}  // namespace brenvo_agent::controller::file
