#pragma once
// One tick of run_sixfab_metrics_toggle: Sixfab collection follows the
// configuration's hat_type_id. Each change is logged once; a configuration that
// cannot be loaded leaves the flag as it is.
#include <atomic>

#include "configdb/config_db.hpp"

namespace brenvo_agent::controller::hardware::sixfab {

void toggle_metrics(configdb::ConfigDb& config_db, std::atomic<bool>& enabled);

}  // namespace brenvo_agent::controller::hardware::sixfab
