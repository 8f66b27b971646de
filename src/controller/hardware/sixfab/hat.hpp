#pragma once
// What the Sixfab UPS HAT's controller and collector share: the hardware type that
// names the HAT in the configuration, their log targets, and the way to its bus.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "hardware/sixfab/device.hpp"
#include "platform/agent_env.hpp"

namespace brenvo_agent::controller::hardware::sixfab {

// Compared with Config.hat_type_id, all 20 characters exactly.
inline constexpr std::string_view kHatTypeId = "c22b9mqo5ld9h3po1jcg";

inline constexpr const char* kTarget = "brenvo_agent::controller::hardware::sixfab";
inline constexpr const char* kMetricsTarget = "brenvo_agent::controller::hardware::sixfab::metrics";

// The HAT's bus, "i2c-1" among the device nodes. Each user opens it for one job
// and closes it at the job's end.
struct HatBus {
  std::shared_ptr<platform::DeviceIo> io;
  std::string path;
  runtime::Clock* clock;

  static HatBus from(const platform::AgentEnv& env);
  std::expected<::brenvo_agent::hardware::sixfab::Device, platform::I2cDeviceError> open() const;
};

}  // namespace brenvo_agent::controller::hardware::sixfab
