/*
 * Builds the device's ComputerSystem in three steps: the host resolver's description first, then
 * the blade controller's description merged over it in with_blade_part, then the result stored as
 * the last one in the configuration database. A failure on the blade side only reduces the answer
 * to the host's part. A failure to resolve the host, to merge or to store fails the whole request
 * with Internal.
 */
#include "controller/apiclient/handlers/redfish_computer_system.hpp"

#include "controller/hardware/bitscope/bitscope_metrics.hpp"
#include "log/log.hpp"
#include "redfish/bitscope_computer_system_resolver.hpp"
#include "redfish/default_computer_system_resolver.hpp"
#include "redfish/merge_computer_system.hpp"

namespace brenvo_agent::controller::apiclient::handlers {
namespace {

namespace v1 = brenvo::agent::v1;
using hardware::bitscope::BitScopeMetrics;
constexpr const char* kTarget = "brenvo_agent::controller::apiclient::handle_get_redfish_computer_system_request";

// The station's description, asked of the blade controller; the line is closed
// when the driver goes at the end.
std::expected<v1::ComputerSystem, util::BoxedError> blade_system(const BitScopeMetrics& bitscope) {
  // Opens the line to the blade controller. An open failure is boxed into the same error type that
  // the resolver's collect returns, so with_blade_part handles both alike.
  auto driver = bitscope.open_bmc();
  if (!driver) return std::unexpected(util::BoxedError::from(driver.error()));
  return redfish::BitScopeComputerSystemResolver(bitscope.config_db(), *driver).collect();
}

std::expected<v1::ComputerSystem, api::Status> with_blade_part(const BitScopeMetrics& bitscope, v1::ComputerSystem host) {
  auto blade = blade_system(bitscope);
  // The blade part is tried on every machine, so a failure here is logged and the host's
  // description is returned alone instead of failing the request.
  if (!blade) {
    log::error(kTarget, "Failed merging BitScope fields into redfish computer system: {}", blade.error().debug);
    return host;
  }
  auto merged = redfish::merge_computer_system(host, *blade);
  // A merge failure, unlike a blade failure, fails the request with Internal.
  if (!merged) return std::unexpected(api::Status(api::Code::Internal, merged.error()));
  return std::move(*merged);
}

}  // namespace

std::expected<v1::ComputerSystem, api::Status> handle_get_redfish_computer_system_request(const platform::AgentEnv& env,
                                                                                    configdb::ConfigDb& config_db,
                                                                                    const BitScopeMetrics& bitscope) {
  auto host = redfish::DefaultComputerSystemResolver(env.paths, env.system).collect();
  if (!host) return std::unexpected(api::Status(api::Code::Internal, host.error()));
  auto system = with_blade_part(bitscope, std::move(*host));
  if (!system) return system;
  // config_changed compares against this stored copy, so a system that cannot be stored is
  // reported as a failure even though it was resolved.
  if (auto stored = config_db.store_last_redfish_computer_system(*system); !stored) {
    log::error(kTarget, "Failed storing latest redfish computer system: {}", stored.error().debug());
    return std::unexpected(api::Status(api::Code::Internal, stored.error().to_string()));
  }
  return system;
}

}  // namespace brenvo_agent::controller::apiclient::handlers
