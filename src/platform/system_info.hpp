#pragma once
// What the startup request reports about the machine, behind one seam so tests
// can describe any machine.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/io_error.hpp"

namespace brenvo_agent::platform {

using MacAddress = std::array<uint8_t, 6>;

// Six upper-case hexadecimal pairs joined by ":": DC:A6:32:0A:1B:2C.
std::string mac_text(const MacAddress& mac);

struct LinkAddress {
  std::string interface_name;
  MacAddress mac{};
  bool operator==(const LinkAddress&) const = default;
};

struct SystemInfo {
  // The host name's bytes as the system gives them.
  std::function<std::expected<std::string, util::IoError>()> host_name;
  // Every link-layer address of the network interfaces, in the system's order.
  std::function<std::expected<std::vector<LinkAddress>, util::IoError>()> link_addresses;
  // The name of the first interface that has `mac`, if any.
  std::function<std::expected<std::optional<std::string>, util::IoError>(const MacAddress& mac)> interface_name_of;
  // The local IPv4 address of the interface that routes outwards, dotted decimal.
  std::function<std::optional<std::string>()> outward_ipv4;

  // The running machine: gethostname, getifaddrs (AF_PACKET) and a UDP socket
  // connected to a public address on port 80.
  static SystemInfo real();
};

}  // namespace brenvo_agent::platform
