/*
 * Hands a fan speed to the Sixfab HAT. Each hand-over opens the HAT's bus and sends the fan
 * commands. The device is released when `device` leaves scope on any return path.
 */
#include "controller/hardware/sixfab/fan_hand_over.hpp"

#include "hardware/sixfab/fan.hpp"

namespace brenvo_agent::controller::hardware::sixfab {
namespace {

namespace hat = ::brenvo_agent::hardware::sixfab;

std::expected<void, hat::CommandError> run_fan(const hat::Device& device, std::uint8_t speed) {
  // Speed 0 only switches the mode off; no speed command follows.
  if (speed == 0) return hat::set_fan_mode(device, hat::kFanOff);
  // The mode goes first. If it fails, its error is returned and no speed is sent. For example, 128
  // sends on and then set_fan_speed(128).
  if (auto on = hat::set_fan_mode(device, hat::kFanOn); !on) return on;
  return hat::set_fan_speed(device, speed);
}

}  // namespace

std::expected<void, std::string> hand_over_fan_speed(const HatBus& bus, std::uint8_t speed) {
  auto device = bus.open();
  if (!device) return std::unexpected(device.error().text());
  if (auto set = run_fan(*device, speed); !set) return std::unexpected(std::string(to_string(set.error())));
  return {};
}

FanLoop sixfab_fan_loop(HatBus bus) {
  // Positional fields follow FanLoop's order: target, type ids, member getter, device name,
  // hand-over. The bus is moved into the closure.
  return FanLoop{kTarget, {std::string(kHatTypeId)}, &v1::Config::hat_type_id, "fan",
                 [bus = std::move(bus)](std::uint8_t speed) { return hand_over_fan_speed(bus, speed); }};
}

}  // namespace brenvo_agent::controller::hardware::sixfab
