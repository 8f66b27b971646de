#include "main/agent.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "log/log.hpp"
#include "runtime/clock.hpp"
#include "runtime/signals.hpp"
#include "settings/settings.hpp"

namespace brenvo_agent {
namespace {

using settings::Settings;

constexpr auto kKeyPollPeriod = std::chrono::seconds(5);

std::atomic<bool> g_shutdown_flag{false};

void set_up_log(const AppOpts& opts, const Settings& settings) {
  log::Level level = log::Level::Info;
  if (opts.trace || settings.trace) {
    level = log::Level::Trace;
  } else if (opts.debug || settings.debug) {
    level = log::Level::Debug;
  }
  log::init(level, opts.systemd);
}

void wait_signal_handler() {
  log::info(kLogTarget, "Detected Ctrl+C, SIGTERM, or SIGHUP");
  ::_exit(0);
}

std::expected<Settings, std::string> load_settings() {
  auto settings = Settings::load();
  if (!settings) return std::unexpected(settings.error().message);
  return std::move(*settings);
}

// Waits, re-reading the settings every 5 s, until an API key is configured.
std::expected<Settings, std::string> wait_for_api_key(Settings settings) {
  if (settings.key_configured()) return settings;
  // The handler goes in before the line is written, so a signal sent by someone
  // who saw the line always finds it in place.
  auto installed = runtime::set_termination_handler(wait_signal_handler);
  log::warn(kLogTarget, "Waiting for an API Key to be configured in {}", settings::kSettingsBasePath);
  if (!installed) log::warn(kLogTarget, "Failed registering Ctrl+C handler: {}", installed.error());
  for (;;) {
    runtime::sleep_for(kKeyPollPeriod);
    auto reloaded = load_settings();
    if (!reloaded) return reloaded;
    settings = std::move(*reloaded);
    if (settings.key_configured()) {
      log::info(kLogTarget, "Detected a configured API Key; proceeding with startup");
      return settings;
    }
  }
}

// Until the stores and the server exchange exist the agent idles here; a
// termination signal still ends it with status 0.
std::expected<void, std::string> steady_state() {
  if (auto installed = runtime::set_termination_handler([] {
        log::info(kLogTarget, "Detected Ctrl+C, SIGTERM, or SIGHUP");
        g_shutdown_flag.store(true);
        ::_exit(0);
      });
      !installed) {
    log::warn(kLogTarget, "Failed registering Ctrl+C handler: {}", installed.error());
  }
  while (!g_shutdown_flag.load()) runtime::sleep_for(std::chrono::seconds(1));
  return {};
}

}  // namespace

std::expected<void, std::string> run_agent(const AppOpts& opts) {
  auto settings = load_settings();
  if (!settings) return std::unexpected(settings.error());
  set_up_log(opts, *settings);
  log::info(kLogTarget, "Brenvo Agent {}", kBuildVersion);
  log::debug(kLogTarget, "Using opts: {}", opts.debug_text());
  log::debug(kLogTarget, "Using settings: {}", settings->debug_text());
  auto ready = wait_for_api_key(std::move(*settings));
  if (!ready) return std::unexpected(ready.error());
  return steady_state();
}

}  // namespace brenvo_agent
