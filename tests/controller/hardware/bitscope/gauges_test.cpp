/*
 * Checks that the BitScope gauge set registers nine gauge families in a fixed order, each with a
 * fixed help text and one sample at zero. It also checks what happens when creating the BitScope
 * metrics runs into a family name that is already in the registry: creation fails with the
 * registry's error, and the gauges registered before the clash stay in place.
 */
#include "controller/hardware/bitscope/gauges.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/hardware/bitscope/bitscope_metrics.hpp"
#include "support/config_store.hpp"

namespace brenvo_agent::controller::hardware::bitscope {
namespace {

using ::brenvo_agent::metrics::MetricKind;
using ::brenvo_agent::metrics::Registry;

// Returns the family names in the order gather() yields them, so the test after a partial failure
// can check both which families exist and their order.
std::vector<std::string> names(const Registry& registry) {
  std::vector<std::string> out;
  for (const auto& family : registry.gather()) out.push_back(family.name);
  return out;
}

TEST(BitScopeGauges, NineGaugesInOrderWithTheirHelpTextsAtZero) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"node_hwmon_bitscope_fanspeed", "BitScope node fan speed as calculated"},
      {"node_hwmon_bitscope_meter_ground", "BitScope ground VDD (volts)"},
      {"node_hwmon_bitscope_meter_nodecurrent", "BitScope node current draw (amps)"},
      {"node_hwmon_bitscope_powerstate", "BitScope node power state (0=OFF, 1=ENABLED, 2=DISABLED)"},
      {"node_hwmon_bitscope_meter_rawcurrent", "BitScope raw current (amps)"},
      {"node_hwmon_bitscope_meter_rawvoltage", "BitScope raw voltage"},
      {"node_hwmon_bitscope_status", "BitScope node status (0=master, 255=slave)"},
      {"node_hwmon_bitscope_meter_temp", "BitScope node current draw (celsius)"},
      {"node_hwmon_bitscope_meter_vref", "BitScope voltage reference (volts)"},
  };
  Registry registry;
  // The registry starts empty, so creation must succeed. gather() is then compared with the table
  // index by index, which means reordering the registrations breaks this test even if the set of
  // names stays the same.
  ASSERT_TRUE(metrics::BitScopeGauges::create(registry));
  const auto gathered = registry.gather();
  ASSERT_EQ(gathered.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(gathered[i].name, table[i].first);
    EXPECT_EQ(gathered[i].help, table[i].second) << table[i].first;
    EXPECT_EQ(gathered[i].kind, MetricKind::Gauge) << table[i].first;
    // ASSERT rather than EXPECT, so a family with no sample stops the loop before metrics[0] is
    // read.
    ASSERT_EQ(gathered[i].metrics.size(), 1u) << table[i].first;
    EXPECT_EQ(gathered[i].metrics[0].gauge, 0.0) << table[i].first;
  }
}

// What main builds first: a name taken already fails it with the registry's error.
TEST(BitScopeGauges, ATakenNameFailsCreationAndKeepsTheGaugesBeforeIt) {
  Registry registry;
  // Takes the fourth name in the table's order, so creation fails partway through rather than at
  // the first gauge.
  ASSERT_TRUE(::brenvo_agent::metrics::add_family(registry, "node_hwmon_bitscope_powerstate", "taken",
                                                  MetricKind::Gauge));
  test_support::ConfigStore store;
  auto made = BitScopeMetrics::create(platform::AgentEnv(), store.shared(), registry);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().debug(), "AlreadyRegistered(\"node_hwmon_bitscope_powerstate\")");
  // The failed creation removes nothing. The taken family comes first, followed by the three
  // gauges registered before the clash; no gauge after powerstate is added.
  EXPECT_EQ(names(registry),
            (std::vector<std::string>{"node_hwmon_bitscope_powerstate", "node_hwmon_bitscope_fanspeed",
                                      "node_hwmon_bitscope_meter_ground", "node_hwmon_bitscope_meter_nodecurrent"}));
}

}  // namespace
}  // namespace brenvo_agent::controller::hardware::bitscope
