/*
 * Combines a host's and a blade's ComputerSystem into one, starting from a copy of the host. Blade
 * actions join the host's by name, and the blade's set texts and whole summaries replace the
 * host's. Oem JSON objects merge at the top level. Only Oem JSON that will not parse as an object
 * fails the merge.
 */
#include "redfish/merge_computer_system.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace brenvo_agent::redfish {
namespace {

namespace v1 = brenvo::agent::v1;
using nlohmann::json;

// Each name must be a field of ComputerSystem, because the result of FindFieldByName is used
// directly.
constexpr std::array<const char*, 10> kTextFields = {"bios_version", "host_name",     "last_reset_time", "manufacturer",
                                                     "model",        "part_number",   "serial_number",   "sku",
                                                     "sub_model",    "uuid"};

v1::Action* first_named(v1::ComputerSystem& system, const std::string& name) {
  for (auto& action : *system.mutable_actions()) {
    if (action.name() == name) return &action;
  }
  return nullptr;
}

void merge_actions(v1::ComputerSystem& merged, const v1::ComputerSystem& blade) {
  if (blade.actions().empty()) return;
  if (merged.actions().empty()) {
    *merged.mutable_actions() = blade.actions();
    return;
  }
  for (const auto& action : blade.actions()) {
    if (auto* same = first_named(merged, action.name())) {
      // Values join the first host action of that name, after its own: Reset [GracefulRestart]
      // with a blade Reset [ForceOff, On] becomes [GracefulRestart, ForceOff, On].
      for (const auto& value : action.allowable_values()) same->add_allowable_values(value);
    } else {
      *merged.add_actions() = action;
    }
  }
}

void merge_texts(v1::ComputerSystem& merged, const v1::ComputerSystem& blade) {
  const auto* descriptor = v1::ComputerSystem::descriptor();
  const auto* reflection = v1::ComputerSystem::GetReflection();
  for (const char* name : kTextFields) {
    const auto* field = descriptor->FindFieldByName(name);
    // Only fields the blade has set override the host's; otherwise the host's value stays.
    if (reflection->HasField(blade, field)) reflection->SetString(&merged, field, reflection->GetString(blade, field));
  }
}

void merge_summaries(v1::ComputerSystem& merged, const v1::ComputerSystem& blade) {
  // Each summary is replaced whole, not merged field by field.
  if (blade.has_memory_summary()) *merged.mutable_memory_summary() = blade.memory_summary();
  if (blade.has_processor_summary()) *merged.mutable_processor_summary() = blade.processor_summary();
}

std::expected<json, std::string> parse_object(const std::string& text) {
  try {
    // Parse errors throw here, and a valid non-object such as [1] throws in the get below; both
    // are caught and returned as the library's text.
    json value = json::parse(text);
    // The library's own text for the wrong type.
    if (!value.is_object()) (void)value.get<json::object_t>();
    return value;
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<void, std::string> merge_oem(v1::ComputerSystem& merged, const v1::ComputerSystem& blade) {
  if (!blade.has_oem_json()) return {};
  // When only one side has Oem text, it is kept as it is, unparsed.
  if (!merged.has_oem_json()) {
    merged.set_oem_json(blade.oem_json());
    return {};
  }
  auto host_oem = parse_object(merged.oem_json());
  if (!host_oem) return std::unexpected(host_oem.error());
  auto blade_oem = parse_object(blade.oem_json());
  if (!blade_oem) return std::unexpected(blade_oem.error());
  // Blade members replace host members of the same name whole: {"a":1,"b":{"x":1}} with
  // {"b":{"y":2}} gives {"a":1,"b":{"y":2}}.
  for (auto& [name, value] : blade_oem->items()) (*host_oem)[name] = std::move(value);
  merged.set_oem_json(host_oem->dump(-1, ' ', false, json::error_handler_t::replace));
  return {};
}

}  // namespace

std::expected<v1::ComputerSystem, std::string> merge_computer_system(const v1::ComputerSystem& host,
                                                                     const v1::ComputerSystem& blade) {
  v1::ComputerSystem merged = host;
  merge_actions(merged, blade);
  merge_texts(merged, blade);
  merge_summaries(merged, blade);
  if (auto oem = merge_oem(merged, blade); !oem) return std::unexpected(oem.error());
  return merged;
}

}  // namespace brenvo_agent::redfish
