#pragma once
// The blade controller (the BMC of log texts) opened and answering: the driver on
// the serial line has answered a status request, directly or after the unlock
// string. Each caller gets a driver of its own and drops it when done, which
// closes the line.
#include <expected>
#include <string>

#include "hardware/bitscope/bitscope.hpp"
#include "lua/error.hpp"
#include "lua/periphery/devices/devices.hpp"
#include "platform/paths.hpp"

namespace brenvo_agent::controller::hardware::bitscope {

// The controller's serial line: serial0 in the device directory.
std::string bmc_serial_device(const platform::Paths& paths);

struct AnsweringBmc {
  ::brenvo_agent::hardware::bitscope::Driver driver;
  ::brenvo_agent::hardware::bitscope::Status status;
  bool unlocked = false;  // the first status request failed and the unlock answered
};

// Opens the driver on `device` and asks the status; when that fails, sends the
// unlock string, whose failure then replaces the first one.
std::expected<AnsweringBmc, lua::Error> answering_bmc(const lua::periphery::Devices& devices,
                                                     const std::string& device);

// answering_bmc for the Redfish computer-system request, logging "Successfully
// unlocked the BMC" when the unlock was needed.
std::expected<::brenvo_agent::hardware::bitscope::Driver, lua::Error> open_bmc(const lua::periphery::Devices& devices,
                                                                              const std::string& device);

}  // namespace brenvo_agent::controller::hardware::bitscope
