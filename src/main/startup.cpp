/*
 * Does the start-up exchange. It announces the agent with Startup, reads the id of the stored
 * current configuration, and fetches and stores the desired configuration when the two ids differ
 * or nothing is stored. Each failure maps to an exit status from startup.hpp. Without an answer
 * from the server, start-up goes on only when a current configuration exists.
 */
#include "main/startup.hpp"

#include "log/log.hpp"
#include "main/agent.hpp"
#include "proto/debug_text.hpp"
#include "util/debug_text.hpp"

namespace brenvo_agent {
namespace {

namespace v1 = ::brenvo::agent::v1;
using configdb::ConfigDbError;

// The startup id: present (possibly empty) when Startup answered.
std::optional<std::string> announce(configdb::ConfigDb& config_db, const api::AgentClient& client,
                                    const platform::SystemInfo& system) {
  // Any Startup failure is logged and treated as no connectivity, not as an exit.
  auto answer = client.startup(api::create_startup_request(config_db, system));
  if (!answer) {
    log::error(kLogTarget, "Failed upgrading connection to gRPC: {}", answer.error().debug());
    return std::nullopt;
  }
  return answer->config_id();
}

// Returns nothing once the configuration is stored, or the exit status of the request or store
// step that failed.
std::optional<int> fetch_desired_config(configdb::ConfigDb& config_db,
                                        const api::AgentClient& client, const std::string& id) {
  v1::GetConfigRequest request;
  request.set_config_id(id);
  auto config = client.get_config(std::move(request));
  if (!config) {
    log::error(kLogTarget, "Failed requesting new config: {}", config.error().debug());
    return kExitConfigRequest;
  }
  log::debug(kLogTarget, "Got desired {}", log::lazy([&] { return proto::debug_text(*config); }));
  if (auto stored = config_db.store_desired_config(*config); !stored) {
    log::error(kLogTarget, "Failed storing desired config: {}", stored.error().debug());
    return kExitConfigStore;
  }
  return std::nullopt;
}

// Reads the configuration only for a line that is written.
void log_config_in_use(configdb::ConfigDb& config_db) {
  // Checking the level first avoids a database read when debug lines are off.
  if (!log::enabled(log::Level::Debug)) return;
  if (auto current = config_db.find_current_config()) log::debug(kLogTarget, "Using {}", proto::debug_text(**current));
}

}  // namespace

std::optional<int> startup_exchange(configdb::ConfigDb& config_db, const api::AgentClient& client,
                                    const platform::SystemInfo& system) {
  const auto startup_id = announce(config_db, client, system);
  const auto current_id = config_db.find_current_config_id();
  // A lookup error other than NotFound ends start-up even when the server did answer.
  if (!current_id && current_id.error().kind != ConfigDbError::Kind::NotFound) {
    log::error(kLogTarget, "Failed looking up config: {}", current_id.error().to_string());
    return kExitConfigLookup;
  }
  if (!startup_id) {
    if (!current_id) {
      log::error(kLogTarget, "Agent terminating because it has no connectivity and no initial configuration");
      return kExitNoConnectivity;
    }
    log::info(kLogTarget, "Allowing startup without connectivity because agent has an initial configuration");
  } else {
    bool fetch = true;
    // Some traced cases: a startup id "abc" with a current id "abc" skips the fetch. With "abc"
    // against "xyz", or with no current configuration at all, "abc" is fetched. An empty startup
    // id is fetched the same way when it differs.
    if (current_id) {
      log::debug(kLogTarget, "got: {}", log::lazy([&] { return util::optional_quoted(startup_id); }));
      if (*startup_id == *current_id) {
        log::debug(kLogTarget, "Already have desired config {}", *startup_id);
        fetch = false;
      }
    }
    if (fetch) {
      if (auto failed = fetch_desired_config(config_db, client, *startup_id)) return failed;
    }
  }
  log_config_in_use(config_db);
  return std::nullopt;
}

// Controllers start one by one, so a controller may rely on the ones before it having started.
std::optional<int> start_controllers(const std::vector<std::shared_ptr<controller::Controller>>& controllers) {
  for (const auto& controller : controllers) {
    if (auto started = controller->start(); !started) {
      log::error(kLogTarget, "Failed starting controller: {}", started.error().debug);
      return kExitControllerStart;
    }
  }
  return std::nullopt;
}

}  // namespace brenvo_agent
