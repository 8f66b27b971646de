#include "controller/hardware/bitscope/toggle.hpp"

#include "controller/hardware/bitscope/log_target.hpp"
#include "log/log.hpp"
#include "redfish/bitscope_blade.hpp"

namespace brenvo_agent::controller::hardware::bitscope {

void run_bitscope_metrics_toggle_tick(configdb::ConfigDb& config_db, std::atomic<bool>& enabled) {
  auto config = config_db.find_current_config();
  if (!config) {
    if (config.error().kind != configdb::ConfigDbError::Kind::NotFound) {
      log::error(kLogTarget, "Failed loading current config: {}", config.error().to_string());
    }
    return;
  }
  const bool blade = (*config)->chassis_type_id() == redfish::kBitScopeBladeChassisType;
  if (blade == enabled.load()) return;
  enabled.store(blade);
  if (blade) {
    log::info(kLogTarget, "Enabled BitScope metrics collection");
  } else {
    log::info(kLogTarget, "Disabled BitScope metrics collection");
  }
}

}  // namespace brenvo_agent::controller::hardware::bitscope
