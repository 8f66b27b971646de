/*
 * Checks how `collect_ethernet_interfaces` turns an interface map into `EthernetInterface`
 * records, one per interface in name order, keeping address and mask pairs by family. The map
 * comes from three places: one written by hand, the running system's own list through
 * `read_interface_map`, and a hand-linked `ifaddrs` chain passed to `interface_map_from`. `Entry`,
 * `ipv4`, `ipv6` and `linked` build that chain. Each node points into its `Entry`, so the entries
 * must outlive the list.
 */
#include "controller/network_records.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "proto/debug_text.hpp"

using namespace brenvo_agent::controller;

namespace {

// Bytes 0 and 1 are fe and 80, byte 15 is 1 and the rest stay zero, giving fe80::1.
Ipv6 fe80_1() {
  Ipv6 a{};
  a[0] = 0xfe;
  a[1] = 0x80;
  a[15] = 1;
  return a;
}

// Each record gives one newline-ended debug line, so a whole repeated field compares as a single
// string.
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
  // eth0 mixes every pairing: a matching mask, no mask, an IPv6 mask on an IPv4 address, an IPv4
  // mask on an IPv6 address, and a mask with no address.
  interfaces["eth0"] = {"eth0",
                        {{Ipv4{192, 168, 1, 10}, Ipv4{255, 255, 255, 0}},
                         {Ipv4{10, 0, 0, 2}, std::monostate{}},
                         {Ipv4{10, 0, 0, 3}, fe80_1()},
                         {fe80_1(), Ipv4{255, 255, 255, 0}},
                         {std::monostate{}, Ipv4{255, 0, 0, 0}}}};
  auto records = collect_ethernet_interfaces(interfaces);
  // The names were inserted as wlan0, lo, eth0, but the records must come in name order.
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
  // An empty map gives no records.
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
    // lo may hold several IPv4 addresses, so any one matching pair is enough.
    found |= address.address() == "127.0.0.1" && address.subnet_mask() == "255.0.0.0";
  }
  EXPECT_TRUE(found) << debug_of(records);
}

namespace {

// One entry of a hand-made interface-address list.
struct Entry {
  std::string name;
  sockaddr_storage address{};
  sockaddr_storage netmask{};
  // The flags decide whether the node gets a pointer to the storage or a null pointer.
  bool has_address = false;
  bool has_netmask = false;
};

sockaddr_storage ipv4(const char* text) {
  // The storage starts zeroed, so every field other than family and address stays 0.
  sockaddr_storage storage{};
  auto* in = reinterpret_cast<sockaddr_in*>(&storage);
  in->sin_family = AF_INET;
  inet_pton(AF_INET, text, &in->sin_addr);
  return storage;
}

sockaddr_storage ipv6(const char* text) {
  sockaddr_storage storage{};
  auto* in = reinterpret_cast<sockaddr_in6*>(&storage);
  in->sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &in->sin6_addr);
  return storage;
}

// Links `entries` into a list as getifaddrs gives it.
std::vector<ifaddrs> linked(std::vector<Entry>& entries) {
  // The vector is sized once and never grows, so the `&list[i + 1]` links stay valid; `entries` is
  // taken by non-const reference because `ifa_name` needs a `char*` into each name.
  std::vector<ifaddrs> list(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    list[i].ifa_next = i + 1 < entries.size() ? &list[i + 1] : nullptr;
    list[i].ifa_name = entries[i].name.data();
    list[i].ifa_addr = entries[i].has_address ? reinterpret_cast<sockaddr*>(&entries[i].address) : nullptr;
    list[i].ifa_netmask = entries[i].has_netmask ? reinterpret_cast<sockaddr*>(&entries[i].netmask) : nullptr;
  }
  return list;
}

}  // namespace

TEST(NetworkRecords, TheSystemListIsGroupedByNameWithEntriesInListOrder) {
  // Names are interleaved so grouping must gather eth0 and lo from scattered entries; the last
  // name holds a byte that is not valid UTF-8.
  std::vector<Entry> entries = {
      {"lo", ipv4("127.0.0.1"), ipv4("255.0.0.0"), true, true},
      {"eth0", ipv4("192.168.1.20"), ipv4("255.255.255.0"), true, true},
      {"eth0", ipv6("fe80::1"), ipv6("ffff:ffff:ffff:ffff::"), true, true},
      {"eth0", ipv4("10.0.0.2"), {}, true, false},
      {"lo", ipv6("::1"), {}, true, false},
      {"wlan0", {}, {}, false, false},
      {std::string("e\xfft"), ipv4("10.1.1.1"), {}, true, false},
  };
  auto list = linked(entries);
  const auto records = collect_ethernet_interfaces(interface_map_from(list.data()));
  std::vector<std::string> names;
  for (const auto& record : records) names.push_back(record.uefi_device_path());
  // The invalid byte comes back as U+FFFD in UTF-8, and that name sorts after eth0 and before lo.
  EXPECT_EQ(names, (std::vector<std::string>{"eth0", "e\xEF\xBF\xBDt", "lo", "wlan0"}));
  ASSERT_EQ(records.size(), 4u);
  const auto& eth0 = records[0];
  ASSERT_EQ(eth0.ipv4_addresses_size(), 2);
  EXPECT_EQ(eth0.ipv4_addresses(0).address(), "192.168.1.20");
  EXPECT_EQ(eth0.ipv4_addresses(0).subnet_mask(), "255.255.255.0");
  EXPECT_EQ(eth0.ipv4_addresses(1).address(), "10.0.0.2");
  // An entry with a null netmask gives no subnet mask field at all.
  EXPECT_FALSE(eth0.ipv4_addresses(1).has_subnet_mask());
  ASSERT_EQ(eth0.ipv6_addresses_size(), 1);
  EXPECT_EQ(eth0.ipv6_addresses(0).address(), "fe80::1");
  EXPECT_FALSE(eth0.ipv6_addresses(0).has_prefix_length());
  EXPECT_EQ(records[2].ipv6_addresses(0).address(), "::1");
  // wlan0 had a null address, yet it still yields a record with no addresses.
  EXPECT_EQ(records[3].ipv4_addresses_size() + records[3].ipv6_addresses_size(), 0);
  // None of these entries yields a MAC address.
  EXPECT_FALSE(eth0.has_mac_address());
}
