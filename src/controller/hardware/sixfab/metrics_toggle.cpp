#include "controller/hardware/sixfab/metrics_toggle.hpp"

#include "controller/hardware/sixfab/hat.hpp"
#include "log/log.hpp"

namespace brenvo_agent::controller::hardware::sixfab {

void toggle_metrics(configdb::ConfigDb& config_db, std::atomic<bool>& enabled) {
  auto config = config_db.find_current_config();
  if (!config) {
    if (config.error().kind != configdb::ConfigDbError::Kind::NotFound) {
      log::error(kTarget, "Failed loading current config: {}", config.error().to_string());
    }
    return;
  }
  const bool fitted = (*config)->hat_type_id() == kHatTypeId;
  if (fitted == enabled.load()) return;
  enabled.store(fitted);
  if (fitted) {
    log::info(kTarget, "Enabled SixFab metrics collection");
  } else {
    log::info(kTarget, "Disabled SixFab metrics collection");
  }
}

}  // namespace brenvo_agent::controller::hardware::sixfab
