/*
 * Checks merge_computer_system, which combines a host ComputerSystem with a blade's and returns
 * either the merged message or an error string. Two helpers convert actions to and from
 * name/values pairs so whole action lists compare with EXPECT_EQ. The cases pin three sets of
 * rules. For actions: exact-name matching, blade values appended to the first match, and unmatched
 * blade actions appended. For fields: a present blade field, submessages included, replaces the
 * host's whole. For OEM JSON: two objects merge key by key, and anything that is not an object
 * fails.
 */
#include "redfish/merge_computer_system.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "proto/computer_system.hpp"

namespace brenvo_agent::redfish {
namespace {

namespace v1 = brenvo::agent::v1;
using Actions = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Actions and their allowable values keep the given order. An empty list gives a system with no
// actions.
v1::ComputerSystem with_actions(const Actions& actions) {
  v1::ComputerSystem system;
  for (const auto& [name, values] : actions) {
    auto* action = system.add_actions();
    action->set_name(name);
    for (const auto& value : values) action->add_allowable_values(value);
  }
  return system;
}

// Flattens actions back to pairs in repeated-field order, so order and duplicate values both
// matter when lists are compared.
Actions actions_of(const v1::ComputerSystem& system) {
  Actions out;
  for (const auto& action : system.actions()) {
    out.emplace_back(action.name(),
                     std::vector<std::string>(action.allowable_values().begin(), action.allowable_values().end()));
  }
  return out;
}

TEST(MergeComputerSystem, Actions) {
  const std::string reset = "#ComputerSystem.Reset";
  struct Case {
    const char* name;
    Actions host;
    Actions blade;
    Actions merged;
  };
  // In the fifth case the host already holds two Reset actions, and the blade's C joins only the
  // first, giving A,C then B. In the last case the second #X joins the #X just appended from the
  // blade, so blade actions are matched against the growing result, not only against the host's.
  const std::vector<Case> cases = {
      {"blade without actions keeps the host's", {{reset, {"GracefulRestart"}}}, {}, {{reset, {"GracefulRestart"}}}},
      {"host without actions takes the blade's", {}, {{reset, {"ForceOff", "On"}}, {"#Other", {}}},
       {{reset, {"ForceOff", "On"}}, {"#Other", {}}}},
      {"same name appends the values, duplicates kept",
       {{reset, {"GracefulRestart", "On"}}},
       {{reset, {"ForceOff", "On"}}},
       {{reset, {"GracefulRestart", "On", "ForceOff", "On"}}}},
      {"names compare exactly; another name is appended",
       {{reset, {"GracefulRestart"}}},
       {{"#computersystem.reset", {"On"}}},
       {{reset, {"GracefulRestart"}}, {"#computersystem.reset", {"On"}}}},
      {"the first action of the name takes the values",
       {{reset, {"A"}}, {reset, {"B"}}},
       {{reset, {"C"}}},
       {{reset, {"A", "C"}}, {reset, {"B"}}}},
      {"an appended blade action collects a later one of its name",
       {{reset, {"A"}}},
       {{"#X", {"1"}}, {"#X", {"2"}}},
       {{reset, {"A"}}, {"#X", {"1", "2"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto host = with_actions(c.host);
    const auto blade = with_actions(c.blade);
    auto merged = merge_computer_system(host, blade);
    ASSERT_TRUE(merged.has_value()) << merged.error();
    EXPECT_EQ(actions_of(*merged), c.merged);
    // Rereading the host after the merge checks that its actions are left as they were.
    EXPECT_EQ(actions_of(host), c.host) << "the host is not changed";
  }
}

TEST(MergeComputerSystem, PresentBladeFieldsReplaceTheHostsWholeAbsentOnesKeepThem) {
  v1::ComputerSystem host;
  host.set_host_name("node");
  host.set_model("4B");
  host.set_serial_number("10000000abcdef01");
  host.set_manufacturer("Raspberry Pi");
  host.mutable_memory_summary()->set_total_system_memory_gib(4);
  host.mutable_processor_summary()->set_core_count(4);
  host.mutable_processor_summary()->set_count(4);
  v1::ComputerSystem blade;
  blade.set_uuid("a-uuid");
  // An empty manufacturer still counts as present, so it replaces the host's value. Presence
  // decides, not emptiness.
  blade.set_manufacturer("");
  blade.set_bios_version("1.2");
  blade.mutable_processor_summary()->set_count(1);

  auto merged = merge_computer_system(host, blade);
  ASSERT_TRUE(merged.has_value()) << merged.error();
  v1::ComputerSystem expected = host;
  expected.set_uuid("a-uuid");
  expected.set_manufacturer("");
  expected.set_bios_version("1.2");
  // Clearing the summary before setting count 1 encodes whole replacement: the host's core_count
  // of 4 must not survive next to the blade's count.
  expected.clear_processor_summary();
  expected.mutable_processor_summary()->set_count(1);
  EXPECT_TRUE(proto::computer_system_eq(*merged, expected)) << merged->DebugString();
}

TEST(MergeComputerSystem, OemJson) {
  struct Case {
    const char* name;
    std::optional<std::string> host;
    std::optional<std::string> blade;
    std::optional<std::string> merged;
  };
  // A JSON text present on one side only is passed through untouched, even when malformed or oddly
  // spaced. When both are present they are parsed and merged at the top level, with the blade's
  // member winning: its nested object replaces the host's whole, so "extra" is dropped. The result
  // is re-serialized with keys sorted and no spaces.
  const std::vector<Case> cases = {
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"host only, even malformed", "{not json", std::nullopt, "{not json"},
      {"blade only, copied unchanged", std::nullopt, "{ \"b\" : 1 }", "{ \"b\" : 1 }"},
      {"both objects: blade member wins, nested replaced whole, sorted and compact",
       R"({"z": 1, "bitscope.com": {"station": 1, "extra": true}, "a": [1, 2]})",
       R"({"bitscope.com": {"station": 5}, "m": "x"})",
       R"({"a":[1,2],"bitscope.com":{"station":5},"m":"x","z":1})"},
      {"empty objects", "{}", "{}", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::ComputerSystem host;
    v1::ComputerSystem blade;
    if (c.host) host.set_oem_json(*c.host);
    if (c.blade) blade.set_oem_json(*c.blade);
    auto merged = merge_computer_system(host, blade);
    ASSERT_TRUE(merged.has_value()) << merged.error();
    // Presence is checked separately from the text, so the "neither" case proves no empty string
    // is set.
    EXPECT_EQ(merged->has_oem_json(), c.merged.has_value());
    if (c.merged) {
      EXPECT_EQ(merged->oem_json(), *c.merged);
    }
  }
}

TEST(MergeComputerSystem, OemJsonThatIsNotAnObjectFailsTheMerge) {
  struct Case {
    const char* name;
    std::string host;
    std::string blade;
    std::string error;
  };
  // The texts are the JSON library's exception messages, and a prefix match leaves room for the
  // position detail a parse error adds. In the malformed case the blade is a valid object, so a
  // bad host alone is enough to fail the merge.
  const std::vector<Case> cases = {
      {"host array", "[1]", "{\"a\":1}", "[json.exception.type_error.302] type must be object, but is array"},
      {"blade string", "{}", "\"x\"", "[json.exception.type_error.302] type must be object, but is string"},
      {"malformed", "{\"a\":", "{}", "[json.exception.parse_error.101]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::ComputerSystem host;
    host.set_oem_json(c.host);
    v1::ComputerSystem blade;
    blade.set_oem_json(c.blade);
    auto merged = merge_computer_system(host, blade);
    ASSERT_FALSE(merged.has_value());
    EXPECT_TRUE(merged.error().starts_with(c.error)) << merged.error();
  }
}

}  // namespace
}  // namespace brenvo_agent::redfish
