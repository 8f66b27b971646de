/*
 * Builds the HAT's bus description from the agent environment and opens a device on it on demand.
 */
#include "controller/hardware/sixfab/hat.hpp"

namespace brenvo_agent::controller::hardware::sixfab {

HatBus HatBus::from(const platform::AgentEnv& env) {
  // Keeps env.clock as a plain pointer without owning it, so the clock must outlive every HatBus.
  return HatBus{env.devices, (env.paths.dev / "i2c-1").string(), env.clock};
}

std::expected<::brenvo_agent::hardware::sixfab::Device, platform::I2cDeviceError> HatBus::open() const {
  return ::brenvo_agent::hardware::sixfab::Device::open(io, path, *clock);
}

}  // namespace brenvo_agent::controller::hardware::sixfab
