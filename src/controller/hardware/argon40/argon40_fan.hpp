#pragma once
// run_argon40_fan: the fan speed control with the Argon40 fan HAT as its hardware,
// while the configuration's hat_type_id names that HAT.
#include <memory>
#include <string_view>

#include "controller/hardware/fan_control.hpp"
#include "hardware/argon40/argon40.hpp"

namespace brenvo_agent::controller::hardware::argon40 {

inline constexpr const char* kLogTarget = "brenvo_agent::controller::hardware::argon40";
inline constexpr std::string_view kHatTypeId = "c5d549vqrh9ga1fc4ddg";

// The loop whose hand-over is the driver's set_fan_speed; a failed hand-over
// reads as the Lua failure's message.
FanLoop argon40_fan_loop(std::shared_ptr<brenvo_agent::hardware::argon40::Driver> driver);

}  // namespace brenvo_agent::controller::hardware::argon40
