#pragma once
// The current configuration as the periodic passes want it: a pass without one
// waits for its next tick, and says so only when the store failed.
#include <string_view>

#include "configdb/config_db.hpp"

namespace brenvo_agent::configdb {

// How a load failure is written in its log line: its debug form
// ("IncompatibleValue") or its text ("Value not compatible").
enum class ErrorForm { Debug, Text };

// The current configuration; null when none is stored yet (nothing is logged) or
// it cannot be loaded, which is logged at error under `log_target` as "Failed
// loading current config: " and the error in `form`.
SharedConfig current_config_or_none(ConfigDb& config_db, std::string_view log_target,
                                    ErrorForm form = ErrorForm::Debug);

}  // namespace brenvo_agent::configdb
