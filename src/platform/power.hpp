#pragma once
// Power control: asks the init system to reboot or power off the machine, so
// services are stopped and disks synced first.
#include <expected>
#include <string>

#include "platform/process.hpp"

namespace brenvo_agent::platform {

class Power {
 public:
  virtual ~Power() = default;
  // Success once the request was accepted; otherwise the failure's text.
  virtual std::expected<void, std::string> reboot() = 0;
  virtual std::expected<void, std::string> power_off() = 0;
};

// "systemctl reboot" / "systemctl poweroff" through `runner`. The error text is
// what systemctl wrote to standard error, or, when it wrote nothing, how it ended.
class SystemctlPower : public Power {
 public:
  explicit SystemctlPower(ProcessRunner& runner) : runner_(runner) {}
  std::expected<void, std::string> reboot() override { return request("reboot"); }
  std::expected<void, std::string> power_off() override { return request("poweroff"); }

 private:
  std::expected<void, std::string> request(const std::string& verb);
  ProcessRunner& runner_;
};

Power& system_power();

}  // namespace brenvo_agent::platform
