#pragma once
// The Sixfab fan loop: the shared fan speed control, driving the UPS HAT's fan.
#include <cstdint>
#include <expected>
#include <string>

#include "controller/hardware/fan_control.hpp"
#include "controller/hardware/sixfab/hat.hpp"

namespace brenvo_agent::controller::hardware::sixfab {

// Opens the bus for one hand-over and closes it on every way out. Speed 0 turns the
// fan off and sends nothing else; any other speed turns it on and, when that
// worked, sets the speed. Fails with the open's or the last command's text.
std::expected<void, std::string> hand_over_fan_speed(const HatBus& bus, std::uint8_t speed);

// The loop for the HAT named by kHatTypeId in hat_type_id.
FanLoop sixfab_fan_loop(HatBus bus);

}  // namespace brenvo_agent::controller::hardware::sixfab
