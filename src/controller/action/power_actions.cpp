/*
 * Carries out reboot and shutdown actions. Each works on a copy of the action, storing its state
 * in the configuration database and reporting it to the server before asking the platform to
 * change power after a configured pause. A failed power request is logged, stored with its text as
 * the action's log and reported again.
 */
#include "controller/action/power_actions.hpp"

#include "controller/action/report.hpp"
#include "log/log.hpp"
#include "util/debug_text.hpp"
#include "util/utf8.hpp"

namespace brenvo_agent::controller::action {
namespace {

namespace v1 = brenvo::agent::v1;
constexpr const char* kRebootTarget = "brenvo_agent::controller::action::reboot";
constexpr const char* kShutdownTarget = "brenvo_agent::controller::action::shutdown";

template <typename E>
std::unexpected<util::BoxedError> boxed(const E& error) {
  return std::unexpected(util::BoxedError::from(error));
}

// The power request's text as the action's log keeps it: without one final line
// feed, and valid UTF-8 so the report is never refused.
std::string failure_text(std::string text) {
  // Only one trailing line feed is dropped, so "denied\n\n" becomes "denied\n".
  if (text.ends_with('\n')) text.pop_back();
  return util::to_valid_utf8(text);
}

void pause_before_power_change(const platform::AgentEnv& env) {
  env.clock->sleep_until(env.clock->now() + env.periods.before_power_change);
}

// A store failure ends it with that error; the report's own outcome is logged by report_again
// rather than returned.
std::expected<void, util::BoxedError> store_and_report_failure(const ActionContext& context, v1::AgentAction& copy,
                                                               const std::string& text, const char* target) {
  copy.set_succeeded(false);
  copy.set_log(text);
  if (auto stored = context.config_db.store_action(copy); !stored) return boxed(stored.error());
  return report_again(context.env, copy, target);
}

}  // namespace

std::expected<void, util::BoxedError> do_reboot(const ActionContext& context, const v1::AgentAction& action) {
  log::trace(kRebootTarget, "do_reboot()");
  v1::AgentAction copy = action;
  copy.set_attempted(true);
  // Storing attempted first keeps the next pass from performing the action again, whatever happens
  // after.
  if (auto stored = context.config_db.store_action(copy); !stored) return boxed(stored.error());
  if (auto sent = report(context.env, copy); !sent) return std::unexpected(sent.error());
  copy.set_succeeded(true);
  // Success and the unacknowledged id are recorded before the reboot; both are reversed only when
  // the power request returns an error.
  if (auto stored = context.config_db.store_action(copy); !stored) return boxed(stored.error());
  if (auto kept = context.data_db.store_unacked_updated_action_id(copy.id()); !kept) return boxed(kept.error());
  log::info(kRebootTarget, "Rebooting...");
  pause_before_power_change(context.env);
  auto rebooted = context.env.power->reboot();
  if (rebooted) return {};

  const auto text = failure_text(rebooted.error());
  log::error(kRebootTarget, "Error on reboot attempt: {}", text);
  // A failed removal is only logged, so the failure is still stored and reported.
  if (auto removed = context.data_db.delete_unacked_updated_action_id(copy.id()); !removed) {
    log::error(kRebootTarget, "Failed removing unacknowledged action id: {}", removed.error().to_string());
  }
  return store_and_report_failure(context, copy, text, kRebootTarget);
}

std::expected<void, util::BoxedError> do_shutdown(const ActionContext& context, const v1::AgentAction& action) {
  log::trace(kShutdownTarget, "do_shutdown()");
  v1::AgentAction copy = action;
  copy.set_attempted(true);
  // Unlike reboot, shutdown stores success together with attempted and reports only once before
  // powering off.
  copy.set_succeeded(true);
  if (auto stored = context.config_db.store_action(copy); !stored) return boxed(stored.error());
  if (auto sent = report(context.env, copy); !sent) return std::unexpected(sent.error());
  log::info(kShutdownTarget, "Shutting down...");
  pause_before_power_change(context.env);
  auto powered_off = context.env.power->power_off();
  if (powered_off) return {};

  const auto text = failure_text(powered_off.error());
  log::error(kShutdownTarget, "Error on shutdown attempt: {}", text);
  return store_and_report_failure(context, copy, text, kShutdownTarget);
}

}  // namespace brenvo_agent::controller::action
