/*
 * Switches the Sixfab collector's flag to follow whether the configuration's hat_type_id names the
 * HAT. It compares against the current value so that only changes are stored and logged.
 */
#include "controller/hardware/sixfab/metrics_toggle.hpp"

#include "configdb/current_config.hpp"
#include "controller/hardware/sixfab/hat.hpp"
#include "log/log.hpp"

namespace brenvo_agent::controller::hardware::sixfab {

void toggle_metrics(configdb::ConfigDb& config_db, std::atomic<bool>& enabled) {
  auto config = configdb::current_config_or_none(config_db, kTarget, configdb::ErrorForm::Text);
  if (!config) return;
  const bool fitted = config->hat_type_id() == kHatTypeId;
  // Returns early when unchanged, which keeps each log line to one per change rather than one per
  // tick.
  if (fitted == enabled.load()) return;
  enabled.store(fitted);
  if (fitted) {
    log::info(kTarget, "Enabled SixFab metrics collection");
  } else {
    log::info(kTarget, "Disabled SixFab metrics collection");
  }
}

}  // namespace brenvo_agent::controller::hardware::sixfab
