/*
 * Builds a StartupRequest from what the machine reports about itself: its outward IPv4 address,
 * each link MAC address with the interface that owns it, and the short host name, plus the given
 * agent id and a fixed architecture. Each helper fills only its own fields and returns early on
 * failure, so a failed look-up leaves just those fields empty and a request is still returned.
 */
#include "api/startup_request_builder.hpp"

#include "log/log.hpp"
#include "util/debug_text.hpp"
#include "util/utf8.hpp"

namespace brenvo_agent::api {
namespace {

namespace v1 = ::brenvo::agent::v1;

constexpr const char* kTarget = "brenvo_agent::controller::apiclient::create_startup_request";
constexpr const char* kArchitecture = "aarch64";

void add_local_address(v1::StartupRequest& request, const platform::SystemInfo& system) {
  if (auto address = system.outward_ipv4()) request.add_ip_addresses(*address);
}

void add_mac_addresses(v1::StartupRequest& request, const platform::SystemInfo& system) {
  auto addresses = system.link_addresses();
  if (!addresses) {
    log::warn(kTarget, "Failed looking up MAC addresses: {}", addresses.error().debug());
    return;
  }
  for (const auto& address : *addresses) {
    const std::string text = platform::mac_text(address.mac);
    // Each MAC goes into the list even when its interface name cannot be found. The name map gets
    // an entry only when a name exists, and a later MAC under the same name replaces an earlier
    // one.
    request.add_mac_addresses(text);
    auto name = system.interface_name_of(address.mac);
    if (!name) {
      log::warn(kTarget, "Failed looking up interface for MAC addresses: {}", name.error().debug());
      continue;
    }
    if (*name) (*request.mutable_interface_mac_addresses())[util::to_valid_utf8(**name)] = text;
  }
}

void add_host_name(v1::StartupRequest& request, const platform::SystemInfo& system) {
  auto name = system.host_name();
  if (!name) {
    log::warn(kTarget, "Failed looking up hostname: {}", name.error().debug());
    return;
  }
  if (util::to_valid_utf8(*name) != *name) {
    log::warn(kTarget, "Failed looking up hostname");
    return;
  }
  // Keeps only the part before the first dot, so "build01.lab.local" gives "build01"; a name
  // without a dot is kept whole.
  request.set_host_name(name->substr(0, name->find('.')));
}

}  // namespace

v1::StartupRequest create_startup_request(const std::optional<std::string>& agent_id, const platform::SystemInfo& system) {
  log::trace(kTarget, "create_startup_request()");
  v1::StartupRequest request;
  add_local_address(request, system);
  add_mac_addresses(request, system);
  add_host_name(request, system);
  if (agent_id) {
    log::debug(kTarget, "Using agent id {}", *agent_id);
    request.set_agent_id(*agent_id);
  }
  request.set_architecture(kArchitecture);
  return request;
}

}  // namespace brenvo_agent::api
