#pragma once
// run_chassis_fan: the fan speed control for a Megalithic chassis. It drives no
// device: the speed it arrives at is only logged, once each time it changes.
#include "controller/hardware/fan_control.hpp"

namespace brenvo_agent::controller::hardware::megalithic {

inline constexpr const char* kLogTarget = "brenvo_agent::controller::hardware::megalithic";

FanLoop chassis_fan_loop();

}  // namespace brenvo_agent::controller::hardware::megalithic
