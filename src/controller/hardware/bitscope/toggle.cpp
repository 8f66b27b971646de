/*
 * Switches BitScope collection from the current configuration: the flag follows whether its
 * chassis type is the BitScope blade chassis.
 */
#include "controller/hardware/bitscope/toggle.hpp"

#include "configdb/current_config.hpp"
#include "controller/hardware/bitscope/log_target.hpp"
#include "log/log.hpp"
#include "redfish/bitscope_blade.hpp"

namespace brenvo_agent::controller::hardware::bitscope {

void run_bitscope_metrics_toggle_tick(configdb::ConfigDb& config_db, std::atomic<bool>& enabled) {
  auto config = configdb::current_config_or_none(config_db, kLogTarget, configdb::ErrorForm::Text);
  if (!config) return;
  const bool blade = config->chassis_type_id() == redfish::kBitScopeBladeChassisType;
  // Nothing is stored or logged when the flag already matches, so only changes reach the log.
  if (blade == enabled.load()) return;
  enabled.store(blade);
  if (blade) {
    log::info(kLogTarget, "Enabled BitScope metrics collection");
  } else {
    log::info(kLogTarget, "Disabled BitScope metrics collection");
  }
}

}  // namespace brenvo_agent::controller::hardware::bitscope
