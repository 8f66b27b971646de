/*
 * Ties the blade controller's readings to metric captures. A periodic toggle task sets a shared
 * atomic flag from the configuration, and collect() starts a pass only while that flag is set.
 * Passes run on a bounded worker, and pass_, guarded by pass_mutex_, holds the latest one, so
 * overlapping captures share it rather than opening the serial line twice.
 */
#include "controller/hardware/bitscope/bitscope_metrics.hpp"

#include "controller/hardware/bitscope/bmc.hpp"
#include "controller/hardware/bitscope/log_target.hpp"
#include "controller/hardware/bitscope/metrics.hpp"
#include "controller/hardware/bitscope/toggle.hpp"
#include "controller/lua_task.hpp"
#include "log/log.hpp"

namespace brenvo_agent::controller::hardware::bitscope {

BitScopeMetrics::BitScopeMetrics(const platform::AgentEnv& env, std::shared_ptr<configdb::ConfigDb> config_db,
                                 metrics::BitScopeGauges gauges)
    : config_db_(std::move(config_db)),
      gauges_(std::move(gauges)),
      devices_(lua::periphery::Devices::on(env.devices, env.paths)),
      serial_device_(bmc_serial_device(env.paths)),
      toggle_period_(env.periods.metrics_toggle),
      clock_(env.clock),
      threads_(env.threads),
      pass_worker_(metrics::kLogTarget, *env.threads, kLuaTask) {}

std::expected<std::shared_ptr<BitScopeMetrics>, ::brenvo_agent::metrics::RegistryError> BitScopeMetrics::create(
    const platform::AgentEnv& env, std::shared_ptr<configdb::ConfigDb> config_db,
    ::brenvo_agent::metrics::Registry& registry) {
  auto gauges = metrics::BitScopeGauges::create(registry);
  if (!gauges) return std::unexpected(gauges.error());
  return std::make_shared<BitScopeMetrics>(env, std::move(config_db), std::move(*gauges));
}

std::expected<void, util::BoxedError> BitScopeMetrics::start() {
  log::trace(kLogTarget, "start()");
  // The task captures copies of the shared pointers, not `this`, so it keeps the database and the
  // flag alive by itself.
  spawn_periodic(
      kLogTarget, toggle_period_,
      [config_db = config_db_, enabled = enabled_] { run_bitscope_metrics_toggle_tick(*config_db, *enabled); },
      *clock_, *threads_);
  return {};
}

std::expected<runtime::Completion<runtime::BoundedWorker::Done>, util::IoError> BitScopeMetrics::current_pass() {
  std::lock_guard lock(pass_mutex_);
  // A pass still running is handed back as is, so at most one pass is in flight.
  if (pass_ && !pass_->settled()) return *pass_;
  // The job captures its own copies of the devices, the line name and the gauge pointers.
  auto job = pass_worker_.post([devices = devices_, device = serial_device_, gauges = gauges_] {
    metrics::collect(devices, device, gauges);
  });
  if (!job) return std::unexpected(job.error());
  pass_ = job->result;
  return job->result;
}

void BitScopeMetrics::collect() {
  if (!enabled_->load()) return;
  auto pass = current_pass();
  if (!pass) {
    log::error(metrics::kLogTarget, "Skipped the BitScope readings: failed starting a thread for the pass: {}",
               pass.error().text());
    return;
  }
  // A pass that threw has ended too; the worker logged why.
  if (pass->wait_until(*clock_, clock_->now() + kBladeLineWait) || pass->settled()) return;
  log::debug(metrics::kLogTarget, "Skipped the BitScope readings: the blade line is busy");
}

std::expected<::brenvo_agent::hardware::bitscope::Driver, lua::Error> BitScopeMetrics::open_bmc() const {
  return bitscope::open_bmc(devices_, serial_device_);
}

void BitScopeMetrics::toggle_tick() { run_bitscope_metrics_toggle_tick(*config_db_, *enabled_); }

}  // namespace brenvo_agent::controller::hardware::bitscope
