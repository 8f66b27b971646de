#pragma once
// Whether the configuration in force still runs a trigger type as its loop was
// started: under the same id, with the same script file. A loop asks before each
// event and ends when the answer is no, so the scheduler's next tick starts what
// the configuration now names (or nothing).
#include <string_view>

#include "configdb/config_db.hpp"
#include "proto/messages.hpp"

namespace brenvo_agent::controller::lambda {

// LambdasChanged comes from the scheduler, through the stop of the loop's Lua state.
enum class Change { None, Removed, ScriptChanged, LambdasChanged };

// The first trigger type of the current configuration with `trigger_type_id`
// decides, as in the scheduler. A script file is known by its id: the file info
// stored under an id is never replaced. When the configuration cannot be read the
// answer is None, so a passing read failure does not end a loop.
Change configuration_change(configdb::ConfigDb& config_db, std::string_view trigger_type_id,
                            std::string_view script_file_id);

}  // namespace brenvo_agent::controller::lambda
