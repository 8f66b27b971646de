#pragma once
// The switch of BitScope metrics collection: on while the current configuration
// names the BitScope blade chassis, off otherwise.
#include <atomic>

#include "configdb/config_db.hpp"

namespace brenvo_agent::controller::hardware::bitscope {

// One tick of the toggle task. Logs "Enabled BitScope metrics collection" or
// "Disabled BitScope metrics collection" when it changes `enabled`, nothing
// when the state stays. Without a current configuration `enabled` stays as it
// is, silently; another lookup failure is logged and leaves it too.
void run_bitscope_metrics_toggle_tick(configdb::ConfigDb& config_db, std::atomic<bool>& enabled);

}  // namespace brenvo_agent::controller::hardware::bitscope
