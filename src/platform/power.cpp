/*
 * Runs systemctl with the verb through the process runner and turns a failed or unsuccessful run
 * into one error text.
 */
#include "platform/power.hpp"

namespace brenvo_agent::platform {

std::expected<void, std::string> SystemctlPower::request(const std::string& verb) {
  auto ran = runner_.run({"systemctl", verb});
  if (!ran) return std::unexpected(ran.error().text());
  if (ran->success()) return {};
  // Past success, the error is chosen in order: standard error, then exit code, then signal.
  if (!ran->err.empty()) return std::unexpected(ran->err);
  if (ran->exit_code) return std::unexpected("systemctl " + verb + " exited with code " + std::to_string(*ran->exit_code));
  // No exit code means the process was ended by a signal.
  return std::unexpected("systemctl " + verb + " was ended by signal " + std::to_string(ran->signal));
}

Power& system_power() {
  static SystemctlPower power(system_runner());
  return power;
}

}  // namespace brenvo_agent::platform
