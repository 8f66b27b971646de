/*
 * Reads the system's interface-address list with getifaddrs, groups its entries by interface name
 * into an ordered map, and turns each group into a protobuf EthernetInterface record.
 * read_interface_map owns the raw list only while interface_map_from copies what it needs out of
 * it. collect_ethernet_interfaces then runs the IPv4 and IPv6 collectors over each interface's
 * entries, so records come out in name order with addresses in list order.
 */
#include "controller/network_records.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

#include "controller/collect.hpp"
#include "util/utf8.hpp"

namespace brenvo_agent::controller {

namespace v1 = brenvo::agent::v1;

namespace {

// Copies the raw address bytes out of the family-specific struct, keeping network byte order. A
// null pointer or any family other than AF_INET or AF_INET6, such as a link-layer entry, gives
// monostate.
IpAddress ip_address(const sockaddr* socket_address) {
  if (!socket_address) return {};
  if (socket_address->sa_family == AF_INET) {
    Ipv4 bytes;
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(socket_address)->sin_addr, bytes.size());
    return bytes;
  }
  if (socket_address->sa_family == AF_INET6) {
    Ipv6 bytes;
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(socket_address)->sin6_addr, bytes.size());
    return bytes;
  }
  return {};
}

}  // namespace

std::expected<InterfaceMap, std::string> read_interface_map() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected("getifaddrs() failed");
  // Frees the list on every return path; interface_map_from has copied everything it keeps before
  // this scope ends.
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);
  return interface_map_from(list);
}

InterfaceMap interface_map_from(const ifaddrs* list) {
  InterfaceMap interfaces;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_name) continue;
    const std::string name = util::to_valid_utf8(entry->ifa_name);
    // operator[] creates the record the first time a name appears, and later entries append to it.
    // An interface listed once as a link entry, once with IPv4 and once with IPv6 gives one record
    // with three entries, the first holding monostate.
    auto& record = interfaces[name];
    record.name = name;
    record.addresses.push_back({ip_address(entry->ifa_addr), ip_address(entry->ifa_netmask)});
  }
  return interfaces;
}

std::vector<v1::EthernetInterface> collect_ethernet_interfaces(const InterfaceMap& interfaces) {
  std::vector<v1::EthernetInterface> records;
  records.reserve(std::max<size_t>(interfaces.size(), 4));
  for (const auto& [name, interface] : interfaces) {
    v1::EthernetInterface record;
    // The interface name is what fills the device-path field.
    record.set_uefi_device_path(interface.name);
    for (auto& address : collect_ipv4_addresses(interface.addresses)) *record.add_ipv4_addresses() = std::move(address);
    for (auto& address : collect_ipv6_addresses(interface.addresses)) *record.add_ipv6_addresses() = std::move(address);
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<v1::IPv4Address> collect_ipv4_addresses(const std::vector<AddressEntry>& entries) {
  std::vector<v1::IPv4Address> records;
  for (const auto& entry : entries) {
    const auto* address = std::get_if<Ipv4>(&entry.address);
    if (!address) continue;
    v1::IPv4Address record;
    record.set_address(ipv4_text(*address));
    // The subnet mask is set only when the netmask is also IPv4; otherwise the field stays unset.
    if (const auto* mask = std::get_if<Ipv4>(&entry.netmask)) record.set_subnet_mask(ipv4_text(*mask));
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<v1::IPv6Address> collect_ipv6_addresses(const std::vector<AddressEntry>& entries) {
  std::vector<v1::IPv6Address> records;
  for (const auto& entry : entries) {
    const auto* address = std::get_if<Ipv6>(&entry.address);
    // Entries of any other family are skipped, and IPv6 netmasks are not carried into the record.
    if (!address) continue;
    v1::IPv6Address record;
    record.set_address(ipv6_text(*address));
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace brenvo_agent::controller
