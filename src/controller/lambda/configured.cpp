/*
 * Compares the current configuration's trigger type with the script file id a loop started with,
 * and answers None, ScriptChanged or Removed.
 */
#include "controller/lambda/configured.hpp"

namespace brenvo_agent::controller::lambda {

Change configuration_change(configdb::ConfigDb& config_db, std::string_view trigger_type_id,
                            std::string_view script_file_id) {
  auto config = config_db.find_current_config();
  if (!config) return Change::None;
  for (const auto& trigger_type : (*config)->lambda_trigger_types()) {
    if (trigger_type.id() != trigger_type_id) continue;
    // Only the first matching id is compared, so a later duplicate never changes the answer.
    return trigger_type.script_file_id() == script_file_id ? Change::None : Change::ScriptChanged;
  }
  return Change::Removed;
}

}  // namespace brenvo_agent::controller::lambda
