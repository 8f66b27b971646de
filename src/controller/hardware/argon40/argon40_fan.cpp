/*
 * Describes the Argon40 fan loop: which configuration field and type id enable it, and how a
 * chosen speed reaches the HAT.
 */
#include "controller/hardware/argon40/argon40_fan.hpp"

namespace brenvo_agent::controller::hardware::argon40 {

FanLoop argon40_fan_loop(std::shared_ptr<brenvo_agent::hardware::argon40::Driver> driver) {
  return FanLoop{
      .log_target = kLogTarget,
      .type_ids = {std::string(kHatTypeId)},
      .type_id = &v1::Config::hat_type_id,
      .device = "fan",
      .hand_over = [driver = std::move(driver)](std::uint8_t speed) -> std::expected<void, std::string> {
        // Only the Lua error's text is kept.
        if (auto set = driver->set_fan_speed(speed); !set) return std::unexpected(set.error().text);
        return {};
      },
  };
}

}  // namespace brenvo_agent::controller::hardware::argon40
