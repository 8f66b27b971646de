#include "controller/network_records.hpp"

#include <gtest/gtest.h>

#include "proto/debug_text.hpp"

using namespace brenvo_agent::controller;

namespace {

Ipv6 fe80_1() {
  Ipv6 a{};
  a[0] = 0xfe;
  a[1] = 0x80;
  a[15] = 1;
  return a;
}

std::string debug_of(const auto& records) {
  std::string out;
  for (const auto& r : records) out += brenvo_agent::proto::debug_text(r) + "\n";
  return out;
}

}  // namespace

TEST(NetworkRecords, InterfacesInNameOrderWithTheirAddresses) {
  InterfaceMap interfaces;
  interfaces["wlan0"] = {"wlan0", {}};
  interfaces["lo"] = {"lo", {{Ipv4{127, 0, 0, 1}, Ipv4{255, 0, 0, 0}}}};
  interfaces["eth0"] = {"eth0",
                        {{Ipv4{192, 168, 1, 10}, Ipv4{255, 255, 255, 0}},
                         {Ipv4{10, 0, 0, 2}, std::monostate{}},
                         {Ipv4{10, 0, 0, 3}, fe80_1()},
                         {fe80_1(), Ipv4{255, 255, 255, 0}},
                         {std::monostate{}, Ipv4{255, 0, 0, 0}}}};
  auto records = collect_ethernet_interfaces(interfaces);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].uefi_device_path(), "eth0");
  EXPECT_EQ(records[1].uefi_device_path(), "lo");
  EXPECT_EQ(records[2].uefi_device_path(), "wlan0");

  EXPECT_EQ(debug_of(records[0].ipv4_addresses()),
            "IPv4Address { address: Some(\"192.168.1.10\"), address_origin: None, gateway: None, subnet_mask: Some(\"255.255.255.0\") }\n"
            "IPv4Address { address: Some(\"10.0.0.2\"), address_origin: None, gateway: None, subnet_mask: None }\n"
            "IPv4Address { address: Some(\"10.0.0.3\"), address_origin: None, gateway: None, subnet_mask: None }\n");
  // The netmask never gives a prefix length.
  EXPECT_EQ(debug_of(records[0].ipv6_addresses()),
            "IPv6Address { address: Some(\"fe80::1\"), address_origin: None, address_state: None, prefix_length: None }\n");

  // An interface without addresses carries only its name.
  brenvo::agent::v1::EthernetInterface only_name;
  only_name.set_uefi_device_path("wlan0");
  EXPECT_EQ(brenvo_agent::proto::debug_text(records[2]), brenvo_agent::proto::debug_text(only_name));
  EXPECT_TRUE(collect_ethernet_interfaces({}).empty());
}

TEST(NetworkRecords, TheSystemListHasTheLoopbackWithItsAddressAndMask) {
  auto interfaces = read_interface_map();
  ASSERT_TRUE(interfaces.has_value()) << interfaces.error();
  auto lo = interfaces->find("lo");
  ASSERT_NE(lo, interfaces->end());
  const auto records = collect_ethernet_interfaces({{"lo", lo->second}});
  ASSERT_EQ(records.size(), 1u);
  bool found = false;
  for (const auto& address : records[0].ipv4_addresses()) {
    found |= address.address() == "127.0.0.1" && address.subnet_mask() == "255.0.0.0";
  }
  EXPECT_TRUE(found) << debug_of(records);
}
