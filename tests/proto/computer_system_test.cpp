/*
 * Checks computer_system_eq against a table of pairs of optional ComputerSystem values, and checks
 * that computer_system_clone makes an equal but independent copy. The helpers build the inputs:
 * system runs a fill function on a fresh message, full sets a representative spread of fields, and
 * reset_action and other_action append actions. Each case states whether its pair must compare
 * equal, and is checked in both argument orders. Together the cases pin down three rules: field
 * presence matters as well as value, submessages are compared field by field, and repeated fields
 * are compared by count and order.
 */
#include "proto/computer_system.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using brenvo_agent::proto::computer_system_clone;
using brenvo_agent::proto::computer_system_eq;
using brenvo_agent::proto::ComputerSystem;

namespace {

using Fill = std::function<void(ComputerSystem&)>;

// The optional wrapper lets a built system sit beside std::nullopt in one case table; this helper
// never returns an empty optional.
std::optional<ComputerSystem> system(const Fill& fill) {
  ComputerSystem s;
  fill(s);
  return s;
}

// Appends one action named "#ComputerSystem.Reset" with the allowable values in the given order,
// so cases can differ only in the order or number of those values.
void reset_action(ComputerSystem& s, std::initializer_list<const char*> values) {
  auto* action = s.add_actions();
  action->set_name("#ComputerSystem.Reset");
  for (const char* v : values) action->add_allowable_values(v);
}

void other_action(ComputerSystem& s) { s.add_actions()->set_name("#Other"); }

// Sets some text fields, both summaries and one action, but leaves bios_version and the other text
// fields absent; the "first/last text field differs" cases start from this and change one more
// field.
void full(ComputerSystem& s) {
  s.set_host_name("node");
  s.set_manufacturer("Raspberry Pi");
  s.set_oem_json("{}");
  s.mutable_memory_summary()->set_total_system_memory_gib(8);
  s.mutable_processor_summary()->set_count(1);
  s.mutable_processor_summary()->set_core_count(4);
  reset_action(s, {"On", "ForceOff"});
}

TEST(ComputerSystemEq, Cases) {
  // Runs no setters, so every field stays absent: an empty but present system, which must differ
  // from std::nullopt.
  const Fill none = [](ComputerSystem&) {};
  struct Case {
    const char* what;
    std::optional<ComputerSystem> a;
    std::optional<ComputerSystem> b;
    bool equal;
  };
  // Presence decides several cases: absent text versus "", an absent memory total versus 0, and an
  // absent summary versus an empty one are all unequal. Actions and allowable values differ when
  // only their order differs or when one extra entry is added, even an empty one.
  const Case cases[] = {
      {"both absent", std::nullopt, std::nullopt, true},
      {"absent and an empty system", std::nullopt, system(none), false},
      {"two empty systems", system(none), system(none), true},
      {"two full systems", system(full), system(full), true},
      {"absent text and present empty text", system(none), system([](auto& s) { s.set_oem_json(""); }), false},
      {"present empty texts", system([](auto& s) { s.set_uuid(""); }), system([](auto& s) { s.set_uuid(""); }),
       true},
      {"different texts", system([](auto& s) { s.set_serial_number("a"); }),
       system([](auto& s) { s.set_serial_number("b"); }), false},
      {"last text field differs", system(full), system([](auto& s) {
         full(s);
         s.set_oem_json("{\"a\":1}");
       }),
       false},
      {"first text field differs", system(full), system([](auto& s) {
         full(s);
         s.set_bios_version("1");
       }),
       false},
      {"absent and empty memory summary", system(none), system([](auto& s) { s.mutable_memory_summary(); }),
       false},
      {"empty memory summaries", system([](auto& s) { s.mutable_memory_summary(); }),
       system([](auto& s) { s.mutable_memory_summary(); }), true},
      {"memory total absent and 0", system([](auto& s) { s.mutable_memory_summary(); }),
       system([](auto& s) { s.mutable_memory_summary()->set_total_system_memory_gib(0); }), false},
      {"memory totals differ", system([](auto& s) { s.mutable_memory_summary()->set_total_system_memory_gib(8); }),
       system([](auto& s) { s.mutable_memory_summary()->set_total_system_memory_gib(4); }), false},
      {"persistent memory differs", system([](auto& s) {
         s.mutable_memory_summary()->set_total_system_persistent_memory_gib(1);
       }),
       system([](auto& s) { s.mutable_memory_summary()->set_total_system_persistent_memory_gib(2); }), false},
      {"absent and empty processor summary", system(none),
       system([](auto& s) { s.mutable_processor_summary(); }), false},
      {"logical processor counts differ", system([](auto& s) {
         s.mutable_processor_summary()->set_logical_processor_count(4);
       }),
       system([](auto& s) { s.mutable_processor_summary()->set_logical_processor_count(0); }), false},
      {"same actions in the same order", system([](auto& s) {
         reset_action(s, {"On"});
         other_action(s);
       }),
       system([](auto& s) {
         reset_action(s, {"On"});
         other_action(s);
       }),
       true},
      {"same actions in swapped order", system([](auto& s) {
         reset_action(s, {"On"});
         other_action(s);
       }),
       system([](auto& s) {
         other_action(s);
         reset_action(s, {"On"});
       }),
       false},
      {"one action more", system([](auto& s) { reset_action(s, {"On"}); }), system([](auto& s) {
         reset_action(s, {"On"});
         other_action(s);
       }),
       false},
      {"allowable values in another order", system([](auto& s) { reset_action(s, {"On", "ForceOff"}); }),
       system([](auto& s) { reset_action(s, {"ForceOff", "On"}); }), false},
      {"an empty allowable value more", system([](auto& s) { reset_action(s, {"On"}); }),
       system([](auto& s) { reset_action(s, {"On", ""}); }), false},
      {"action names differ", system([](auto& s) { s.add_actions()->set_name("a"); }),
       system([](auto& s) { s.add_actions()->set_name("b"); }), false},
  };
  // Checking both argument orders requires the comparison to give the same answer when nullopt or
  // the larger system is on either side.
  for (const auto& c : cases) {
    EXPECT_EQ(computer_system_eq(c.a, c.b), c.equal) << c.what;
    EXPECT_EQ(computer_system_eq(c.b, c.a), c.equal) << c.what << " (swapped)";
  }
}

TEST(ComputerSystemClone, CopiesEveryFieldAndSharesNothing) {
  ComputerSystem source;
  full(source);
  source.set_sku("");  // present but empty must stay present
  ComputerSystem copy = computer_system_clone(source);
  EXPECT_TRUE(computer_system_eq(source, copy));
  EXPECT_TRUE(copy.has_sku());
  EXPECT_FALSE(copy.has_model());

  // Changes a nested repeated value, a submessage field and a top-level text in the copy, then
  // reads the source; the source keeping "On", 8 and "node" shows that the copy shares no storage
  // with it.
  copy.mutable_actions(0)->set_allowable_values(0, "Off");
  copy.mutable_memory_summary()->set_total_system_memory_gib(16);
  copy.set_host_name("other");
  EXPECT_EQ(source.actions(0).allowable_values(0), "On");
  EXPECT_EQ(source.memory_summary().total_system_memory_gib(), 8u);
  EXPECT_EQ(source.host_name(), "node");
  EXPECT_FALSE(computer_system_eq(source, copy));
}

}  // namespace
