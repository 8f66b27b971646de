/*
 * Compares two optional ComputerSystem messages field by field with explicit presence checks, and
 * copies one. computer_system_eq combines texts_eq, summaries_eq and actions_eq, all built on
 * optional_eq. optional_eq reads a field through two pointers to member functions, its has_
 * accessor and its getter.
 */
#include "proto/computer_system.hpp"

#include <algorithm>

namespace brenvo_agent::proto {
namespace {

using brenvo::agent::v1::Action;
using brenvo::agent::v1::MemorySummary;
using brenvo::agent::v1::ProcessorSummary;

// Compares one proto3 optional field: absent equals only absent, present values by value.
template <typename M, typename Has, typename Get>
bool optional_eq(const M& a, const M& b, Has has, Get get) {
  // Presence decides first: a message without host_name and one with an empty host_name differ,
  // though both getters return the empty string.
  if ((a.*has)() != (b.*has)()) return false;
  return !(a.*has)() || (a.*get)() == (b.*get)();
}

bool memory_eq(const MemorySummary& a, const MemorySummary& b) {
  return optional_eq(a, b, &MemorySummary::has_total_system_memory_gib, &MemorySummary::total_system_memory_gib) &&
         optional_eq(a, b, &MemorySummary::has_total_system_persistent_memory_gib,
                     &MemorySummary::total_system_persistent_memory_gib);
}

bool processor_eq(const ProcessorSummary& a, const ProcessorSummary& b) {
  return optional_eq(a, b, &ProcessorSummary::has_core_count, &ProcessorSummary::core_count) &&
         optional_eq(a, b, &ProcessorSummary::has_count, &ProcessorSummary::count) &&
         optional_eq(a, b, &ProcessorSummary::has_logical_processor_count,
                     &ProcessorSummary::logical_processor_count);
}

// The four-iterator std::equal also requires equal lengths, so lists that differ in length or
// order are unequal.
bool action_eq(const Action& a, const Action& b) {
  return a.name() == b.name() && std::equal(a.allowable_values().begin(), a.allowable_values().end(),
                                            b.allowable_values().begin(), b.allowable_values().end());
}

bool actions_eq(const ComputerSystem& a, const ComputerSystem& b) {
  return std::equal(a.actions().begin(), a.actions().end(), b.actions().begin(), b.actions().end(), action_eq);
}

bool texts_eq(const ComputerSystem& a, const ComputerSystem& b) {
  using C = ComputerSystem;
  return optional_eq(a, b, &C::has_bios_version, &C::bios_version) &&
         optional_eq(a, b, &C::has_host_name, &C::host_name) &&
         optional_eq(a, b, &C::has_last_reset_time, &C::last_reset_time) &&
         optional_eq(a, b, &C::has_manufacturer, &C::manufacturer) &&
         optional_eq(a, b, &C::has_model, &C::model) &&
         optional_eq(a, b, &C::has_part_number, &C::part_number) &&
         optional_eq(a, b, &C::has_serial_number, &C::serial_number) &&
         optional_eq(a, b, &C::has_sku, &C::sku) &&
         optional_eq(a, b, &C::has_sub_model, &C::sub_model) &&
         optional_eq(a, b, &C::has_uuid, &C::uuid) &&
         optional_eq(a, b, &C::has_oem_json, &C::oem_json);
}

bool summaries_eq(const ComputerSystem& a, const ComputerSystem& b) {
  // A summary's presence is checked before its fields, since an absent summary reads as defaults
  // that could match a present one.
  if (a.has_memory_summary() != b.has_memory_summary()) return false;
  if (a.has_memory_summary() && !memory_eq(a.memory_summary(), b.memory_summary())) return false;
  if (a.has_processor_summary() != b.has_processor_summary()) return false;
  return !a.has_processor_summary() || processor_eq(a.processor_summary(), b.processor_summary());
}

}  // namespace

bool computer_system_eq(const std::optional<ComputerSystem>& a, const std::optional<ComputerSystem>& b) {
  // Both absent is equal; exactly one absent is unequal.
  if (!a || !b) return !a && !b;
  return texts_eq(*a, *b) && summaries_eq(*a, *b) && actions_eq(*a, *b);
}

// The protobuf copy constructor copies every field, nested summaries and repeated actions
// included.
ComputerSystem computer_system_clone(const ComputerSystem& system) { return ComputerSystem(system); }

}  // namespace brenvo_agent::proto
