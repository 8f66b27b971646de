/*
 * Reads the host name, the six-byte hardware address of each interface, and the local IPv4 address
 * on the outward route; real() packages these readers as the functions of a SystemInfo. Failures
 * of gethostname and getifaddrs come back as errors, while any failure in finding the outward
 * address gives no address.
 */
#include "platform/system_info.hpp"
#include "util/unique_fd.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>

namespace brenvo_agent::platform {
namespace {

// Any address outside private ranges will do: nothing is sent, connecting a UDP
// socket only selects the route and with it the local address.
constexpr const char* kPublicAddress = "8.8.8.8";
constexpr uint16_t kPublicPort = 80;

struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
using IfaddrsList = std::unique_ptr<ifaddrs, IfaddrsDeleter>;

using Fd = util::UniqueFd;

std::expected<std::string, util::IoError> real_host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // The buffer is zeroed and one byte held back, so the name ends in a NUL even when the system
  // truncates it.
  if (::gethostname(name, sizeof(name) - 1) != 0) return std::unexpected(util::IoError::last());
  return std::string(name);
}

std::expected<std::vector<LinkAddress>, util::IoError> real_link_addresses() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return std::unexpected(util::IoError::last());
  IfaddrsList list(raw);
  std::vector<LinkAddress> addresses;
  for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
    // Only AF_PACKET entries carry link-layer addresses; ones whose address is not six bytes long
    // do not fit a MacAddress and are skipped.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    if (link->sll_halen != 6) continue;
    LinkAddress address{entry->ifa_name ? entry->ifa_name : "", {}};
    std::memcpy(address.mac.data(), link->sll_addr, 6);
    addresses.push_back(std::move(address));
  }
  return addresses;
}

// Reads the whole list again on each call. A read failure is an error, while no interface with
// that address is a success with no name.
std::expected<std::optional<std::string>, util::IoError> real_interface_name_of(const MacAddress& mac) {
  auto addresses = real_link_addresses();
  if (!addresses) return std::unexpected(addresses.error());
  for (const auto& address : *addresses) {
    if (address.mac == mac) return address.interface_name;
  }
  return std::nullopt;
}

std::optional<std::string> real_outward_ipv4() {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  // The socket is bound to any address and port 0, then connected so the kernel picks the route.
  // getsockname then reads the local address chosen, and Fd closes the socket on every return.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) return std::nullopt;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(kPublicPort);
  ::inet_pton(AF_INET, kPublicAddress, &remote.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text))) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::string mac_text(const MacAddress& mac) {
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

SystemInfo SystemInfo::real() {
  return SystemInfo{real_host_name, real_link_addresses, real_interface_name_of, real_outward_ipv4};
}

}  // namespace brenvo_agent::platform
