#pragma once
// Keeps one running event loop for every lambda trigger type of the current
// configuration. Each tick first forgets the tasks that have ended; then, with the
// configuration read, stops every task whose trigger type is no longer configured,
// has another script file, or whose lambdas are no longer those it was started
// with (one added, removed, changed or moved to another trigger type), and starts
// a task for each configured trigger type that has none. The stop goes to the
// loop's Lua state, so it ends a lambda or trigger script that never returns or
// waits, with an error that says why ("stopped: the trigger type's lambdas
// changed"); only a script blocked in a C call that a stop cannot reach
// (stop_request.hpp) runs on until that call returns. A loop also ends by itself
// when it fails, or, before an event, when the current configuration no longer
// names its trigger type or names another script file for it; the next tick then
// starts what the configuration names. A configuration that cannot be read stops
// nothing.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "configdb/config_db.hpp"
#include "lua/periphery/devices/devices.hpp"
#include "lua/stop_request.hpp"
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
  void stop_changed(const brenvo::agent::v1::Config& config);
  void start_missing(const brenvo::agent::v1::Config& config);

  std::shared_ptr<configdb::ConfigDb> config_db_;
  platform::Paths paths_;
  lua::periphery::Devices devices_;
  runtime::ThreadFactory& threads_;
  // What a task was started with, and the stop request of its Lua state.
  struct Started {
    std::string script_file_id;
    std::vector<std::string> lambdas;  // encoded
    std::shared_ptr<lua::StopRequest> stop;
  };

  std::mutex mutex_;  // guards tasks_ and started_
  std::map<std::string, runtime::TaskHandle> tasks_;
  std::map<std::string, Started> started_;
};

// The body of one trigger-type task: runs its event loop, whose Lua state `stop`
// stops, and logs how it ended ("Failed running Lambda trigger type: ..." at
// error, or "Stopped lambda trigger type <id>: ..." at info when the configuration
// moved on).
void run_trigger_type(std::shared_ptr<configdb::ConfigDb> config_db, const platform::Paths& paths,
                      const lua::periphery::Devices& devices,
                      brenvo::agent::v1::Config config, brenvo::agent::v1::LambdaTriggerType trigger_type,
                      std::string script_file_id, std::shared_ptr<lua::StopRequest> stop = nullptr);

}  // namespace brenvo_agent::controller::lambda
