#pragma once
// The wait for an API key that comes before anything is opened.
#include <expected>
#include <functional>
#include <string>

#include "platform/agent_env.hpp"
#include "settings/settings.hpp"

namespace brenvo_agent {

// Installs the termination handler of the wait; fails with the error's text.
using InstallWaitHandler = std::function<std::expected<void, std::string>()>;

// Returns `settings` at once when they configure a key. Otherwise installs the
// wait's termination handler, logs the wait and re-reads the settings every key
// poll period of `env` until a key is configured. A settings error ends the wait
// with that error's message.
std::expected<settings::Settings, std::string> wait_for_api_key(settings::Settings settings,
                                                                const platform::AgentEnv& env,
                                                                const InstallWaitHandler& install_handler);

}  // namespace brenvo_agent
