/*
 * Drives the capture tasks from the current configuration. Each tick forgets the tasks that have
 * ended, then stops the tasks that no longer match, then starts the ones that are missing. The
 * task maps hold, for each subscription id, the subscription and agent id a task was started with,
 * and its handle. A task asked to stop keeps its map entries until it has ended, so its id is
 * started again only on a later tick, once forget_finished_tasks has removed them.
 */
#include "controller/metrics/capture_scheduler.hpp"

#include "controller/collect.hpp"
#include "controller/metrics/capture.hpp"
#include "log/log.hpp"
#include "proto/debug_text.hpp"

namespace brenvo_agent::controller::metrics {

namespace {

// The first subscription of `id` in `config`, if any.
const brenvo::agent::v1::Subscription* first_of(const brenvo::agent::v1::Config& config, const std::string& id) {
  // Returns the first match only, the same one start_missing_tasks starts a task for.
  for (const auto& subscription : config.subscriptions()) {
    if (subscription.id() == id) return &subscription;
  }
  return nullptr;
}

}  // namespace

void CaptureScheduler::tick() {
  forget_finished_tasks();
  auto config = controller_->config_db().find_current_config();
  if (!config) {
    if (config.error().kind != configdb::ConfigDbError::Kind::NotFound) {
      log::error(kLogTarget, "Failed loading current config: {}", config.error().debug());
      return;
    }
    // A null configuration makes every started subscription unlike its configuration, so every
    // task is asked to stop.
    stop_changed_tasks(nullptr);
    return;
  }
  // Stopping runs before starting. An id whose task was just asked to stop still has its map
  // entries, so this tick skips it instead of starting a second task.
  stop_changed_tasks(config->get());
  start_missing_tasks(**config);
}

void CaptureScheduler::stop_changed_tasks(const brenvo::agent::v1::Config* config) {
  auto& maps = controller_->task_maps();
  std::lock_guard subscriptions(maps.subscriptions_mutex);
  std::lock_guard tasks(maps.tasks_mutex);
  for (const auto& [id, started] : maps.subscriptions) {
    const auto* configured = config ? first_of(*config, id) : nullptr;
    // Example: if id "a" moves from 1000 to 2000 ms, `same` is false and a's task is asked to
    // stop. start_task writes agent_ids and subscriptions together.
    const bool same = configured && configured->capture_interval_ms() == started.capture_interval_ms() &&
                      config->agent_id() == maps.agent_ids[id];
    if (same) continue;
    if (auto task = maps.tasks.find(id); task != maps.tasks.end()) task->second.request_stop();
  }
}

void CaptureScheduler::forget_finished_tasks() {
  auto& maps = controller_->task_maps();
  std::vector<std::string> ended;
  {
    std::lock_guard lock(maps.tasks_mutex);
    // Erased under tasks_mutex alone, then from the subscription maps under their own lock. The
    // two locks are never held together here.
    ended = collect_finished_task_keys(maps.tasks);
    for (const auto& id : ended) maps.tasks.erase(id);
  }
  if (ended.empty()) return;
  std::lock_guard lock(maps.subscriptions_mutex);
  for (const auto& id : ended) {
    maps.subscriptions.erase(id);
    maps.agent_ids.erase(id);
  }
}

void CaptureScheduler::start_missing_tasks(const brenvo::agent::v1::Config& config) {
  auto& maps = controller_->task_maps();
  // Built afresh each tick and assigned at the end. An id that left the configuration or got a
  // period drops out, so it is reported again if it goes back to 0.
  std::set<std::string> zero_now;
  for (const auto& subscription : config.subscriptions()) {
    // Taken for each subscription and held across start_task, which needs it.
    std::lock_guard lock(maps.subscriptions_mutex);
    // Only the first subscription of an id counts, also when it got no task.
    if (maps.subscriptions.contains(subscription.id()) || zero_now.contains(subscription.id())) continue;
    // Example: ids a(0) then a(500). The first a goes into zero_now, so the second a is skipped
    // and "a" gets no task this tick.
    if (subscription.capture_interval_ms() == 0) {
      report_zero_interval(subscription);
      zero_now.insert(subscription.id());
      continue;
    }
    start_task(subscription, config.agent_id());
  }
  reported_zero_interval_ = std::move(zero_now);
}

void CaptureScheduler::report_zero_interval(const brenvo::agent::v1::Subscription& subscription) const {
  if (reported_zero_interval_.contains(subscription.id())) return;
  log::error(kLogTarget, "Not capturing for {} because its capture_interval_ms is 0", proto::debug_text(subscription));
}

// Called with the subscriptions map locked.
void CaptureScheduler::start_task(const brenvo::agent::v1::Subscription& subscription, const std::string& agent_id) {
  auto& maps = controller_->task_maps();
  // Spawned before the maps are filled. The lambda holds its own copies of the client,
  // subscription and agent id, and a shared controller, so the task does not depend on this call's
  // arguments.
  auto handle = runtime::spawn(
      [client = client_, subscription, controller = controller_, agent_id](std::stop_token stop) {
        run_capture(client, subscription, controller, agent_id, std::move(stop));
      },
      kLogTarget, controller_->threads());
  maps.subscriptions[subscription.id()] = subscription;
  maps.agent_ids[subscription.id()] = agent_id;
  log::debug(kLogTarget, "Created task for {}", log::lazy([&] { return proto::debug_text(subscription); }));
  // Taken while the caller holds subscriptions_mutex, which keeps the lock order.
  std::lock_guard lock(maps.tasks_mutex);
  maps.tasks[subscription.id()] = std::move(handle);
}

}  // namespace brenvo_agent::controller::metrics
