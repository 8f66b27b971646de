/*
 * Builds the Megalithic chassis fan loop: it matches chassis_type_id against the four chassis
 * types, and its hand-over succeeds without touching any hardware.
 */
#include "controller/hardware/megalithic/chassis_fan.hpp"

#include "controller/hardware/megalithic/chassis_types.hpp"

namespace brenvo_agent::controller::hardware::megalithic {

FanLoop chassis_fan_loop() {
  return FanLoop{
      .log_target = kLogTarget,
      .type_ids = {kChassisTypeIds.begin(), kChassisTypeIds.end()},
      .type_id = &v1::Config::chassis_type_id,
      .device = "chassis fan",
      .hand_over = [](std::uint8_t) -> std::expected<void, std::string> { return {}; },
  };
}

}  // namespace brenvo_agent::controller::hardware::megalithic
