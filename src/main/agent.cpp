/*
 * Runs the agent from its settings to its steady state. It loads the settings, sets the log level,
 * raises the descriptor limit and waits for an API key, then opens both stores, opens the API
 * channel, does the start-up exchange and builds and starts the controllers, then loops on the
 * steady-state interval. Start-up failures that carry an exit status end the process at once with
 * `_exit`, and the other failures come back as error text. The termination handler and the loop
 * share `g_shutdown_flag` and `g_closing`. The handler alone sets the flag, closes the data store
 * and ends the process.
 */
#include "main/agent.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "log/log.hpp"
#include "configdb/config_db.hpp"
#include "controller/action/action_controller.hpp"
#include "controller/apiclient/api_client_controller.hpp"
#include "api/channel.hpp"
#include "controller/bundle/bundle_controller.hpp"
#include "controller/download/download_controller.hpp"
#include "controller/file/file_controller.hpp"
#include "controller/hardware/argon40/argon40_controller.hpp"
#include "controller/hardware/bitscope/bitscope_metrics.hpp"
#include "controller/hardware/megalithic/megalithic_controller.hpp"
#include "controller/hardware/sixfab/sixfab_controller.hpp"
#include "controller/hardware/sixfab/sixfab_metrics.hpp"
#include "controller/lambda/lambda_controller.hpp"
#include "controller/metrics/metrics_controller.hpp"
#include "controller/package/package_controller.hpp"
#include "controller/systemd/systemd_controller.hpp"
#include "datadb/data_db.hpp"
#include "main/descriptor_limit.hpp"
#include "main/key_wait.hpp"
#include "main/startup.hpp"
#include "metrics/registry.hpp"
#include "runtime/clock.hpp"
#include "runtime/interval.hpp"
#include "runtime/guard.hpp"
#include "runtime/signals.hpp"
#include "settings/settings.hpp"

namespace brenvo_agent {
namespace {

using settings::Settings;

// Set only by `signal_handler`, which already holds `g_closing` by then. The steady-state loop
// reads it once on each pass.
std::atomic<bool> g_shutdown_flag{false};
// Held by the termination handler from setting the flag until the process ends, so
// the main body never ends the process while the data database is being closed.
std::mutex g_closing;

// Trace wins over debug, and either one may come from the command line or from the settings. For
// example, `--debug` given together with `trace` set in the settings gives Trace. With neither
// set, the level is Info.
void set_up_log(const AppOpts& opts, const Settings& settings) {
  log::Level level = log::Level::Info;
  if (opts.trace || settings.trace) {
    level = log::Level::Trace;
  } else if (opts.debug || settings.debug) {
    level = log::Level::Debug;
  }
  log::init(level, opts.systemd);
}

// This handler is used only during the key wait, before any store is open, so there is nothing to
// close; it logs and ends with status 0. The log line is inside `catch_all`, so a failure there
// cannot stop the exit.
void wait_signal_handler() {
  (void)runtime::catch_all([] { log::info(kLogTarget, "Detected Ctrl+C, SIGTERM, or SIGHUP"); });
  ::_exit(0);
}

// Reduces a settings error to its message text, which is the form `run_agent` returns.
std::expected<Settings, std::string> load_settings(const platform::AgentEnv& env) {
  auto settings = Settings::load(env.settings);
  if (!settings) return std::unexpected(settings.error().message);
  return std::move(*settings);
}

// Nothing that fails here (out of memory, say) keeps the process from ending: the
// lines are given up and a close that throws is logged, but the exit comes.
[[noreturn]] void signal_handler(const std::shared_ptr<datadb::DataDb>& data_db) {
  (void)runtime::catch_all([] { log::info(kLogTarget, "Detected Ctrl+C, SIGTERM, or SIGHUP"); });
  // The lock is taken before the flag is set, and it is never released. A main loop that sees the
  // flag and locks `g_closing` therefore blocks until the `_exit` below ends the process.
  g_closing.lock();
  g_shutdown_flag.store(true);
  // Two failures are told apart here. An error returned by `close` is logged inside the lambda,
  // and an exception that escapes is logged afterwards from `closed`.
  const auto closed = runtime::catch_all([&] {
    if (auto closed = data_db->close(); !closed) {
      log::error(kLogTarget, "Failure while closing data db: {}", closed.error().to_string());
    }
  });
  if (!closed) {
    (void)runtime::catch_all(
        [&] { log::error(kLogTarget, "{}", closed.error().text("Failure while closing data db")); });
  }
  ::_exit(0);
}

// The stores are held through shared pointers because the termination handler's lambda, the
// start-up exchange and the controllers all use the same instances.
struct Stores {
  std::shared_ptr<configdb::ConfigDb> config_db;
  std::shared_ptr<datadb::DataDb> data_db;
};

// The config store opens first. If the data store then fails, the config store is released on
// return and the error's debug text is returned. The data store is given the flush period, clock
// and thread factory from `env`.
std::expected<Stores, std::string> open_stores(const platform::AgentEnv& env) {
  auto config_db = configdb::open_config_db(env.settings);
  if (!config_db) return std::unexpected(config_db.error().debug);
  auto data_db = datadb::open_data_db(
      env.settings, {.flush_period = env.periods.data_db_flush, .clock = env.clock, .threads = env.threads});
  if (!data_db) return std::unexpected(data_db.error().debug);
  return Stores{std::move(*config_db), std::move(*data_db)};
}

using Controllers = std::vector<std::shared_ptr<controller::Controller>>;

// The controllers in their fixed start order: ActionController, ApiClientController,
// Argon40Controller, BitScopeController, BundleController, DownloadController,
// FileController, LambdaController, MegalithicController, MetricsController,
// PackageController, SixfabController, SystemdController.
// Fails with the debug form of the error when one cannot be built.
std::expected<Controllers, std::string> build_controllers(const platform::AgentEnv& env, const Stores& stores,
                                                          const std::shared_ptr<grpc::Channel>& channel) {
  // The BitScope and Sixfab metrics are built first because the metrics controller and several
  // other controllers take them. The BitScope object also appears in the list as a controller of
  // its own. All of them use the one process registry.
  auto bitscope = controller::hardware::bitscope::BitScopeMetrics::create(env, stores.config_db,
                                                                          *metrics::process_registry());
  if (!bitscope) return std::unexpected(bitscope.error().debug());
  auto sixfab_metrics = controller::hardware::sixfab::SixfabMetrics::create(*metrics::process_registry(), env);
  if (!sixfab_metrics) return std::unexpected(sixfab_metrics.error().debug());
  auto metrics_controller = controller::metrics::MetricsController::create(
      env, {metrics::process_registry(), *bitscope, channel, stores.config_db, stores.data_db, *sixfab_metrics});
  if (!metrics_controller) return std::unexpected(metrics_controller.error().debug);
  return Controllers{
      std::make_shared<controller::action::ActionController>(env, stores.config_db, stores.data_db),
      std::make_shared<controller::apiclient::ApiClientController>(env, channel, stores.config_db, stores.data_db,
                                                                   *bitscope, metrics::process_registry()),
      std::make_shared<controller::hardware::argon40::Argon40Controller>(env, stores.config_db),
      *bitscope,
      std::make_shared<controller::bundle::BundleController>(env, stores.config_db),
      std::make_shared<controller::download::DownloadController>(env, stores.config_db, channel, *bitscope),
      std::make_shared<controller::file::FileController>(env, stores.config_db),
      std::make_shared<controller::lambda::LambdaController>(stores.config_db, env),
      std::make_shared<controller::hardware::megalithic::MegalithicController>(env, stores.config_db),
      *metrics_controller,
      std::make_shared<controller::package::PackageController>(env, stores.config_db),
      std::make_shared<controller::hardware::sixfab::SixfabController>(stores.config_db, (*sixfab_metrics)->enabled(),
                                                                       env),
      std::make_shared<controller::systemd::SystemdController>(env, stores.config_db),
  };
}

// `_exit` skips destructors and exit handlers, so on these paths the stores are not closed by
// their destructors.
[[noreturn]] void exit_now(int status) { ::_exit(status); }

// The termination handler is installed right after the stores open, so a signal during the
// exchange or the controller start still closes the data store. Failing to install it is only a
// warning.
std::expected<void, std::string> run_started_agent(const platform::AgentEnv& env) {
  auto stores = open_stores(env);
  if (!stores) return std::unexpected(stores.error());
  if (auto installed = runtime::set_termination_handler([data_db = stores->data_db] { signal_handler(data_db); },
                                                        *env.threads);
      !installed) {
    log::warn(kLogTarget, "Failed registering Ctrl+C handler: {}", installed.error());
  }
  auto channel = api::new_channel(env.settings, true);
  if (!channel) return std::unexpected(channel.error().debug);
  const auto client = api::new_agent_client(*channel, env.settings, env.periods.api_call);
  // A status from the exchange ends the process here, and its line has already been logged.
  if (auto status = startup_exchange(*stores->config_db, client, env.system)) exit_now(*status);
  const auto controllers = build_controllers(env, *stores, *channel);
  if (!controllers) return std::unexpected(controllers.error());
  if (auto status = start_controllers(*controllers)) exit_now(*status);
  runtime::Interval interval(env.periods.steady_state_check, *env.clock);
  for (;;) {
    // Taking `g_closing` waits for the handler, which holds it until `_exit`. This keeps the main
    // body from ending the process while the data store is being closed.
    if (g_shutdown_flag.load()) {
      std::lock_guard wait_for_close(g_closing);
      return {};
    }
    interval.tick();
  }
}

}  // namespace

// The order matters. The log level depends on the settings, so the settings load first. The wait's
// install callback runs only when no key is configured yet.
std::expected<void, std::string> run_agent(const AppOpts& opts, const platform::AgentEnv& env) {
  auto settings = load_settings(env);
  if (!settings) return std::unexpected(settings.error());
  set_up_log(opts, *settings);
  log::info(kLogTarget, "Brenvo Agent {}", kBuildVersion);
  log::debug(kLogTarget, "Using opts: {}", log::lazy([&] { return opts.debug_text(); }));
  log::debug(kLogTarget, "Using settings: {}", log::lazy([&] { return settings->debug_text(); }));
  // Failing to raise the limit is logged and start-up goes on with the soft limit unchanged.
  if (auto raised = raise_descriptor_limit(); !raised) {
    log::warn(kLogTarget, "Failed raising the limit on open descriptors: {}", raised.error().text());
  }
  auto ready = wait_for_api_key(std::move(*settings), env,
                                [&env] { return runtime::set_termination_handler(wait_signal_handler, *env.threads); });
  if (!ready) return std::unexpected(ready.error());
  return run_started_agent(env);
}

}  // namespace brenvo_agent
