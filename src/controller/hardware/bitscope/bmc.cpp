/*
 * Opens the blade controller's driver on its serial line and makes sure it answers. A plain status
 * request comes first; the unlock string is sent only when that fails.
 */
#include "controller/hardware/bitscope/bmc.hpp"

#include "controller/hardware/bitscope/log_target.hpp"
#include "log/log.hpp"

namespace brenvo_agent::controller::hardware::bitscope {

namespace driver = ::brenvo_agent::hardware::bitscope;

std::string bmc_serial_device(const platform::Paths& paths) { return (paths.dev / "serial0").string(); }

std::expected<AnsweringBmc, lua::Error> answering_bmc(const lua::periphery::Devices& devices,
                                                     const std::string& device) {
  auto opened = driver::Driver::open(devices, device);
  if (!opened) return std::unexpected(opened.error());
  // A first answer means no unlock was sent; the status goes along so a pass need not ask again.
  if (auto status = opened->get_status()) return AnsweringBmc{std::move(*opened), *status, false};
  auto status = opened->unlock(driver::kUnlockKey);
  if (!status) return std::unexpected(status.error());
  return AnsweringBmc{std::move(*opened), *status, true};
}

std::expected<driver::Driver, lua::Error> open_bmc(const lua::periphery::Devices& devices, const std::string& device) {
  auto bmc = answering_bmc(devices, device);
  if (!bmc) return std::unexpected(bmc.error());
  if (bmc->unlocked) log::info(kLogTarget, "Successfully unlocked the BMC");
  // Only the driver is returned; the status is dropped.
  return std::move(bmc->driver);
}

}  // namespace brenvo_agent::controller::hardware::bitscope
