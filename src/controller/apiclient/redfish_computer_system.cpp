/*
 * Resolves the host's ComputerSystem, passes it through with_blade_part, and stores the result as
 * the last one in the configuration database before returning it. A failure to resolve or to store
 * is Internal with the failure's text; a store failure is also logged.
 */
#include "controller/apiclient/redfish_computer_system.hpp"

#include "log/log.hpp"
#include "redfish/default_computer_system_resolver.hpp"

namespace brenvo_agent::controller::apiclient {
namespace {

namespace v1 = brenvo::agent::v1;
constexpr const char* kTarget = "brenvo_agent::controller::apiclient::handle_get_redfish_computer_system_request";

// Where a blade station's description joins the host's. This build has no blade
// driver, so the host's description stands alone.
std::expected<v1::ComputerSystem, Status> with_blade_part(v1::ComputerSystem host) { return host; }

}  // namespace

std::expected<v1::ComputerSystem, Status> handle_get_redfish_computer_system_request(const platform::AgentEnv& env,
                                                                                    configdb::ConfigDb& config_db) {
  auto host = redfish::DefaultComputerSystemResolver(env.paths, env.system).collect();
  if (!host) return std::unexpected(Status(Code::Internal, host.error()));
  auto system = with_blade_part(std::move(*host));
  // with_blade_part here always gives its input back, so this return is never taken.
  if (!system) return system;
  // Later config-changed events compare their result against this stored copy.
  if (auto stored = config_db.store_last_redfish_computer_system(*system); !stored) {
    log::error(kTarget, "Failed storing latest redfish computer system: {}", stored.error().debug());
    return std::unexpected(Status(Code::Internal, stored.error().to_string()));
  }
  return system;
}

}  // namespace brenvo_agent::controller::apiclient
