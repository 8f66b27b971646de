#pragma once
// One collection pass: the blade controller's status and meters into the gauges.
#include <expected>
#include <string>

#include "controller/hardware/bitscope/gauges.hpp"
#include "lua/error.hpp"
#include "lua/periphery/devices/devices.hpp"

namespace brenvo_agent::controller::hardware::bitscope::metrics {

inline constexpr const char* kLogTarget = "brenvo_agent::controller::hardware::bitscope::metrics";

// Opens the controller on `device` (unlocking it when it does not answer), sets
// the fan speed, power state and status gauges, then reads meters 0 to 5 and sets
// the five meter gauges from 0 to 4. A failed meter read leaves the meter gauges
// as they were (the status gauges keep what this pass set). The line is closed
// at the end.
std::expected<void, lua::Error> run_pass(const lua::periphery::Devices& devices, const std::string& device,
                                         const BitScopeGauges& gauges);

// run_pass, with its failure logged as "Failed collecting metrics: " and the text.
void collect(const lua::periphery::Devices& devices, const std::string& device, const BitScopeGauges& gauges);

}  // namespace brenvo_agent::controller::hardware::bitscope::metrics
