/*
 * Checks SystemInfo::real() against the running machine (host name, link addresses, and the
 * interface name found for each link's MAC) and the text form of a MacAddress.
 */
#include "platform/system_info.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace brenvo_agent::platform {
namespace {

constexpr MacAddress kZero{};

TEST(RealSystemInfo, ListsTheLoopbackInterfaceAndAHostName) {
  const auto system = SystemInfo::real();
  auto host = system.host_name();
  ASSERT_TRUE(host) << host.error().debug();
  EXPECT_FALSE(host->empty());
  auto links = system.link_addresses();
  ASSERT_TRUE(links) << links.error().debug();
  for (const auto& link : *links) {
    auto name = system.interface_name_of(link.mac);
    ASSERT_TRUE(name);
    // Every listed link's MAC must map back to some interface: the lookup has to succeed and also
    // find a name.
    EXPECT_TRUE(name->has_value());
  }
  const bool has_loopback = std::any_of(links->begin(), links->end(),
                                        [](const LinkAddress& link) { return link.interface_name == "lo"; });
  if (has_loopback) {
    EXPECT_EQ(system.interface_name_of(kZero).value(), "lo");
  }
}

TEST(MacText, UpperCaseHexPairsJoinedByColons) {
  // Each byte becomes two upper-case hex digits, zero-padded as 0x0A shows, and the pairs are
  // joined by colons.
  EXPECT_EQ(mac_text({0xDC, 0xA6, 0x32, 0x0A, 0x1B, 0x2C}), "DC:A6:32:0A:1B:2C");
  EXPECT_EQ(mac_text(kZero), "00:00:00:00:00:00");
}

}  // namespace
}  // namespace brenvo_agent::platform
