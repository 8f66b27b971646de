#include "main/key_wait.hpp"

#include "log/log.hpp"
#include "main/agent.hpp"

namespace brenvo_agent {

std::expected<settings::Settings, std::string> wait_for_api_key(settings::Settings settings,
                                                                const platform::AgentEnv& env,
                                                                const InstallWaitHandler& install_handler) {
  if (settings.key_configured()) return settings;
  // The handler goes in before the line is written, so a signal sent by someone
  // who saw the line always finds it in place.
  auto installed = install_handler();
  log::warn(kLogTarget, "Waiting for an API Key to be configured in {}", settings::kSettingsBasePath);
  if (!installed) log::warn(kLogTarget, "Failed registering Ctrl+C handler: {}", installed.error());
  for (;;) {
    env.clock->sleep_until(env.clock->now() + env.periods.key_poll);
    auto reloaded = settings::Settings::load(env.settings);
    if (!reloaded) return std::unexpected(reloaded.error().message);
    settings = std::move(*reloaded);
    if (settings.key_configured()) {
      log::info(kLogTarget, "Detected a configured API Key; proceeding with startup");
      return settings;
    }
  }
}

}  // namespace brenvo_agent
