#pragma once
// Keeps one running event loop for every lambda trigger type of the current
// configuration. Each tick first forgets the tasks that have ended, then starts a
// task for each configured trigger type that has none. The scheduler stops no
// task: a loop ends by itself when it fails, or, before an event, when the current
// configuration no longer names its trigger type or names another script file for
// it; the next tick then starts what the configuration names. A script that never
// yields cannot be stopped.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "configdb/config_db.hpp"
#include "lua/periphery/devices/devices.hpp"
#include "platform/paths.hpp"
#include "runtime/task.hpp"
#include "runtime/threads.hpp"

namespace brenvo_agent::controller::lambda {

class Scheduler {
 public:
  Scheduler(std::shared_ptr<configdb::ConfigDb> config_db, platform::Paths paths, lua::periphery::Devices devices,
            runtime::ThreadFactory& threads);

  // One pass of run_scheduler.
  void tick();

 private:
  void clean_up();
  void start_missing(const brenvo::agent::v1::Config& config);

  std::shared_ptr<configdb::ConfigDb> config_db_;
  platform::Paths paths_;
  lua::periphery::Devices devices_;
  runtime::ThreadFactory& threads_;
  std::mutex mutex_;  // guards tasks_
  std::map<std::string, runtime::TaskHandle> tasks_;
};

// The body of one trigger-type task: runs its event loop and logs how it ended
// ("Failed running Lambda trigger type: ..." at error, or "Stopped lambda trigger
// type <id>: ..." at info when the configuration moved on).
void run_trigger_type(std::shared_ptr<configdb::ConfigDb> config_db, const platform::Paths& paths,
                      const lua::periphery::Devices& devices,
                      brenvo::agent::v1::Config config, brenvo::agent::v1::LambdaTriggerType trigger_type,
                      std::string script_file_id);

}  // namespace brenvo_agent::controller::lambda
