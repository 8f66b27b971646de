#pragma once
// Builds the Redfish Ethernet interface records from the interfaces the system lists.
#include <ifaddrs.h>

#include <array>
#include <expected>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "proto/messages.hpp"

namespace brenvo_agent::controller {

using Ipv4 = std::array<uint8_t, 4>;
using Ipv6 = std::array<uint8_t, 16>;
// An address or netmask: IPv4, IPv6, or none (missing or another family).
using IpAddress = std::variant<std::monostate, Ipv4, Ipv6>;

struct AddressEntry {
  IpAddress address;
  IpAddress netmask;
};

struct InterfaceRecord {
  std::string name;
  std::vector<AddressEntry> addresses;
};

// Keyed by name; walked in ascending byte order of the names.
using InterfaceMap = std::map<std::string, InterfaceRecord>;

// The system's interface-address list (getifaddrs), grouped by interface name, each
// interface's entries in list order. Fails with "getifaddrs() failed".
std::expected<InterfaceMap, std::string> read_interface_map();
// The grouping of such a list. Names are made valid UTF-8 (invalid bytes become
// U+FFFD), as the server refuses other texts.
InterfaceMap interface_map_from(const ifaddrs* list);

std::vector<brenvo::agent::v1::EthernetInterface> collect_ethernet_interfaces(const InterfaceMap& interfaces);
std::vector<brenvo::agent::v1::IPv4Address> collect_ipv4_addresses(const std::vector<AddressEntry>& entries);
std::vector<brenvo::agent::v1::IPv6Address> collect_ipv6_addresses(const std::vector<AddressEntry>& entries);

}  // namespace brenvo_agent::controller
