/*
 * Builds the startup request with the agent id of the current stored config, leaving the id out
 * when there is no such config or it cannot be loaded.
 */
#include "api/startup_request.hpp"

#include <optional>
#include <string>

#include "api/startup_request_builder.hpp"
#include "log/log.hpp"

namespace brenvo_agent::api {
namespace {

constexpr const char* kTarget = "brenvo_agent::controller::apiclient";

std::optional<std::string> current_agent_id(configdb::ConfigDb& config_db) {
  auto config = config_db.find_current_config();
  if (config) {
    log::debug(kTarget, "Using agent id {}", (*config)->agent_id());
    return (*config)->agent_id();
  }
  // A missing config is expected before the first one arrives and is only logged at debug. Any
  // other load error is logged as an error; in both cases no agent id is sent.
  if (config.error().kind == configdb::ConfigDbError::Kind::NotFound) {
    log::debug(kTarget, "Cannot set agent id in startup request because no current config exists yet");
  } else {
    log::error(kTarget, "Failed loading current config: {}", config.error().debug());
  }
  return std::nullopt;
}

}  // namespace

::brenvo::agent::v1::StartupRequest create_startup_request(configdb::ConfigDb& config_db, const platform::SystemInfo& system) {
  log::trace(kTarget, "create_startup_request()");
  return create_startup_request(current_agent_id(config_db), system);
}

}  // namespace brenvo_agent::api
