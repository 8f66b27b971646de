/*
 * Runs the agent's pending power actions on a background task. The task first loads the
 * unattempted actions every reconcile period until one load succeeds, then on each period reloads
 * them and hands each reboot or shutdown to the power-action functions in order. Every pass is
 * wrapped so that an exception is only logged and the loop goes on.
 */
#include "controller/action/action_controller.hpp"

#include <utility>

#include "controller/action/power_actions.hpp"
#include "log/log.hpp"
#include "proto/debug_text.hpp"
#include "runtime/guard.hpp"
#include "runtime/interval.hpp"
#include "runtime/task.hpp"

namespace brenvo_agent::controller::action {
namespace {

namespace v1 = brenvo::agent::v1;
constexpr const char* kTarget = "brenvo_agent::controller::action";

// Null on a store failure, which is logged; the debug list is built only when there are actions to
// show.
std::optional<std::vector<v1::AgentAction>> unattempted(configdb::ConfigDb& config_db) {
  auto actions = config_db.find_unattempted_actions();
  if (!actions) {
    log::error(kTarget, "Failed loading unattempted actions from config db: {}", actions.error().to_string());
    return std::nullopt;
  }
  if (!actions->empty()) {
    std::string list = "[";
    for (size_t i = 0; i < actions->size(); ++i) list += (i ? ", " : "") + proto::debug_text((*actions)[i]);
    log::debug(kTarget, "Unattempted actions: {}]", list);
  }
  return std::move(*actions);
}

void handle_one(const ActionContext& context, const v1::AgentAction& action) {
  const bool reboot = action.action_verb() == "reboot";
  // Verbs other than reboot and shutdown are skipped without a log line and nothing is stored, so
  // they stay unattempted.
  if (!reboot && action.action_verb() != "shutdown") return;
  log::info(kTarget, "Performing action: {}", proto::debug_text(action));
  auto done = reboot ? do_reboot(context, action) : do_shutdown(context, action);
  if (!done) log::error(kTarget, "Failed handling {} action: {}", reboot ? "reboot" : "shutdown", done.error().text);
}

// A pass must never end the task, nor the line that tells it failed.
template <typename Pass>
void guarded(Pass&& pass) {
  const auto ran = runtime::catch_all(std::forward<Pass>(pass));
  // Even the error line is caught, so a failing logger cannot end the task either.
  if (!ran) (void)runtime::catch_all([&] { log::error(kTarget, "{}", ran.error().text("Failed running a pass")); });
}

}  // namespace

bool load_actions(configdb::ConfigDb& config_db) { return unattempted(config_db).has_value(); }

void handle_actions(const ActionContext& context) {
  auto actions = unattempted(context.config_db);
  if (!actions) return;
  for (const auto& action : *actions) handle_one(context, action);
}

std::expected<void, util::BoxedError> ActionController::start() {
  log::trace(kTarget, "start()");
  runtime::spawn(
      [env = env_, config_db = config_db_, data_db = data_db_] {
        runtime::Interval first_load(env.periods.reconcile, *env.clock);
        bool loaded = false;
        while (!loaded) {
          first_load.tick();
          guarded([&] { loaded = load_actions(*config_db); });
        }
        runtime::Interval handling(env.periods.reconcile, *env.clock);
        for (;;) {
          handling.tick();
          // The context is rebuilt each pass from the captured copies; the shared pointers keep
          // both databases alive for the task's life.
          guarded([&] { handle_actions(ActionContext{env, *config_db, *data_db}); });
        }
      },
      kTarget, *env_.threads);
  return {};
}

}  // namespace brenvo_agent::controller::action
