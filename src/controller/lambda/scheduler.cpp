/*
 * Keeps one task per configured trigger type. Each tick drops finished tasks. It then asks a task
 * to stop when its trigger type is gone, or when its script file or lambdas differ from those it
 * started with. Last, it spawns a task for each trigger type that has none. tasks_ and started_
 * are keyed by trigger type id and change together under mutex_.
 */
#include "controller/lambda/scheduler.hpp"

#include "configdb/current_config.hpp"
#include "controller/collect.hpp"
#include "controller/controller.hpp"
#include "controller/lambda/event_loop.hpp"
#include "controller/lua_task.hpp"
#include "log/log.hpp"
#include "util/cut_text.hpp"

namespace brenvo_agent::controller::lambda {
namespace {

constexpr const char* kTarget = "brenvo_agent::controller::lambda";

// The lambdas a loop of `trigger_type_id` runs, in order, each as its encoding,
// so that any change to one of them tells.
std::vector<std::string> lambdas_of(const brenvo::agent::v1::Config& config, const std::string& trigger_type_id) {
  std::vector<std::string> out;
  for (const auto& lambda : config.lambdas()) {
    // Comparing encodings in order catches any field change, and also reordering or moving a
    // lambda.
    if (lambda.trigger_type_id() == trigger_type_id) out.push_back(lambda.SerializeAsString());
  }
  return out;
}

// Why a task started with `script_file_id` and `lambdas` must stop under `config`;
// nothing when it may run on. The first trigger type with the id decides.
const char* stop_reason(const brenvo::agent::v1::Config& config, const std::string& trigger_type_id,
                        const std::string& script_file_id, const std::vector<std::string>& lambdas) {
  for (const auto& trigger_type : config.lambda_trigger_types()) {
    if (trigger_type.id() != trigger_type_id) continue;
    // The script is checked before the lambdas, so when both changed the script is given as the
    // reason.
    if (trigger_type.script_file_id() != script_file_id) return "the trigger type's script changed";
    if (lambdas_of(config, trigger_type_id) != lambdas) return "the trigger type's lambdas changed";
    return nullptr;
  }
  return "the trigger type left the configuration";
}

const char* ending(Change change) {
  switch (change) {
    case Change::Removed:
      return "it is no longer configured";
    case Change::ScriptChanged:
      return "its script file changed";
    // Any value other than Removed and ScriptChanged reads as a change of lambdas.
    default:
      return "its lambdas changed";
  }
}

}  // namespace

Scheduler::Scheduler(std::shared_ptr<configdb::ConfigDb> config_db, platform::Paths paths,
                     lua::periphery::Devices devices, runtime::ThreadFactory& threads)
    : config_db_(std::move(config_db)), paths_(std::move(paths)), devices_(std::move(devices)), threads_(threads) {}

void Scheduler::tick() {
  // Cleaning up first means a task that ended since the last tick is started again in this same
  // tick.
  clean_up();
  auto config = configdb::current_config_or_none(*config_db_, kTarget, configdb::ErrorForm::Text);
  // When the configuration cannot be read, every running task is left as it is.
  if (!config) return;
  // A stopped task stays in tasks_ until it finishes, so its replacement starts on a later tick.
  stop_changed(*config);
  start_missing(*config);
}

void Scheduler::stop_changed(const brenvo::agent::v1::Config& config) {
  std::lock_guard lock(mutex_);
  for (auto& [id, started] : started_) {
    // This only requests the stop; the task ends by itself and clean_up removes it later. Until
    // then the request may be repeated on each tick.
    if (const char* reason = stop_reason(config, id, started.script_file_id, started.lambdas)) {
      started.stop->request(reason);
    }
  }
}

void Scheduler::clean_up() {
  std::lock_guard lock(mutex_);
  for (const auto& id : collect_finished_task_keys(tasks_)) {
    tasks_.erase(id);
    started_.erase(id);
    log::debug(kTarget, "Cleaned up after terminated thread for lambda trigger type {}", id);
  }
}

void Scheduler::start_missing(const brenvo::agent::v1::Config& config) {
  // A repeated trigger type id finds the first one's task and is skipped, which matches the
  // first-match rule of stop_reason.
  for (const auto& trigger_type : config.lambda_trigger_types()) {
    std::lock_guard lock(mutex_);
    if (tasks_.contains(trigger_type.id())) continue;
    auto stop = std::make_shared<lua::StopRequest>();
    // The closure copies the configuration and trigger type, so the loop runs on what was
    // configured at spawn time. The shared stop is also kept in started_, where stop_changed can
    // reach it.
    auto task = runtime::spawn(
        [config_db = config_db_, paths = paths_, devices = devices_, config, trigger_type, stop] {
          run_trigger_type(config_db, paths, devices, config, trigger_type, trigger_type.script_file_id(), stop);
        },
        kTarget, threads_, kLuaTask);
    tasks_.emplace(trigger_type.id(), std::move(task));
    started_[trigger_type.id()] = Started{trigger_type.script_file_id(), lambdas_of(config, trigger_type.id()), stop};
    log::debug(kTarget, "Created task for lambda trigger type {}", trigger_type.id());
  }
}

void run_trigger_type(std::shared_ptr<configdb::ConfigDb> config_db, const platform::Paths& paths,
                      const lua::periphery::Devices& devices,
                      brenvo::agent::v1::Config config, brenvo::agent::v1::LambdaTriggerType trigger_type,
                      std::string script_file_id, std::shared_ptr<lua::StopRequest> stop) {
  const std::string id = trigger_type.id();
  auto ended = run_event_loop::handle(std::move(config_db), paths, devices, std::move(config),
                                      std::move(trigger_type), std::move(script_file_id), std::move(stop));
  // A failure is logged at error and the info line is skipped; in both cases the task then ends,
  // and a later tick can start it again.
  if (!ended) {
    log::error(kTarget, "Failed running Lambda trigger type: {}", util::cut_text(ended.error()));
    return;
  }
  log::info(kTarget, "Stopped lambda trigger type {}: {}", id, ending(*ended));
}

}  // namespace brenvo_agent::controller::lambda
