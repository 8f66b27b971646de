#include "controller/network_records.hpp"

#include "controller/collect.hpp"

namespace brenvo_agent::controller {

namespace v1 = brenvo::agent::v1;

std::vector<v1::EthernetInterface> collect_ethernet_interfaces(const InterfaceMap& interfaces) {
  std::vector<v1::EthernetInterface> records;
  records.reserve(std::max<size_t>(interfaces.size(), 4));
  for (const auto& [name, interface] : interfaces) {
    v1::EthernetInterface record;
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
    if (const auto* mask = std::get_if<Ipv4>(&entry.netmask)) record.set_subnet_mask(ipv4_text(*mask));
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<v1::IPv6Address> collect_ipv6_addresses(const std::vector<AddressEntry>& entries) {
  std::vector<v1::IPv6Address> records;
  for (const auto& entry : entries) {
    const auto* address = std::get_if<Ipv6>(&entry.address);
    if (!address) continue;
    v1::IPv6Address record;
    record.set_address(ipv6_text(*address));
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace brenvo_agent::controller
