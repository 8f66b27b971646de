/*
 * Looks up a configuration by id and stores it as the desired one, taking it from the local
 * database first and from GetConfig on the server only when the database has no such entry. It
 * then resolves the device's ComputerSystem again and reports it only when it differs from the one
 * stored before. stored_or_fetched feeds handle_config_changed_event. The comparison depends on an
 * order of calls: the earlier ComputerSystem must be read before
 * handle_get_redfish_computer_system_request runs, because that call overwrites it.
 */
#include "controller/apiclient/handlers/config_changed.hpp"

#include "controller/apiclient/handlers/config_db_status.hpp"
#include "controller/apiclient/handlers/redfish_computer_system.hpp"
#include "log/log.hpp"
#include "proto/computer_system.hpp"
#include "proto/debug_text.hpp"

namespace brenvo_agent::controller::apiclient::handlers {

namespace v1 = ::brenvo::agent::v1;
namespace {

constexpr const char* kTarget = "brenvo_agent::controller::apiclient::handle_config_changed_event";

std::expected<v1::Config, api::Status> stored_or_fetched(const api::AgentClient& client, configdb::ConfigDb& config_db,
                                                    const std::string& config_id) {
  auto stored = config_db.find_config(config_id);
  if (stored) return std::move(*stored);
  // Only NotFound goes on to the server. Any other database failure is answered at once, with its
  // kind mapped by status_from_config_db_error.
  if (stored.error().kind != configdb::ConfigDbError::Kind::NotFound) {
    return std::unexpected(status_from_config_db_error(stored.error()));
  }
  v1::GetConfigRequest request;
  request.set_config_id(config_id);
  auto fetched = client.get_config(std::move(request));
  // A failed fetch is logged and its status returned, so nothing is stored as desired.
  if (!fetched) log::error(kTarget, "Failed storing new desired config: {}", fetched.error().debug());
  return fetched;
}

}  // namespace

std::expected<std::optional<v1::ComputerSystem>, api::Status> handle_config_changed_event(
    const platform::AgentEnv& env, const api::AgentClient& client, configdb::ConfigDb& config_db,
    const hardware::bitscope::BitScopeMetrics& bitscope, const std::string& config_id) {
  auto config = stored_or_fetched(client, config_db, config_id);
  if (!config) return std::unexpected(config.error());
  log::debug(kTarget, "New desired config is {}", log::lazy([&] { return proto::debug_text(*config); }));
  if (auto stored = config_db.store_desired_config(*config); !stored) {
    return std::unexpected(status_from_config_db_error(stored.error()));
  }
  std::optional<v1::ComputerSystem> last;
  // This is read before the resolve below, because that resolve overwrites the stored last system;
  // read afterwards, the new system would be compared with itself. A failed lookup just leaves
  // `last` empty.
  if (auto found = config_db.find_last_redfish_computer_system()) last = std::move(*found);
  auto system = handle_get_redfish_computer_system_request(env, config_db, bitscope);
  // A failed resolve is not an error here. The desired config is already stored, so the event
  // still succeeds, with nothing to send.
  if (!system) return std::nullopt;
  if (proto::computer_system_eq(last, *system)) return std::nullopt;
  return std::move(*system);
}

}  // namespace brenvo_agent::controller::apiclient::handlers
