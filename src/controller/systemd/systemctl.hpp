#pragma once
// Runs systemctl and logs what it did: its output lines (standard error at
// error), then "Performed systemctl ..." or "Failed performing systemctl ...".
#include <expected>
#include <string>

#include "platform/process.hpp"

namespace brenvo_agent::controller::systemd {

// The process's outcome; fails when it cannot be started or its output is not UTF-8.
std::expected<platform::ProcessOutput, std::string> systemctl(platform::ProcessRunner& runner, const std::string& argument);
std::expected<platform::ProcessOutput, std::string> systemctl_unit(platform::ProcessRunner& runner,
                                                                   const std::string& verb, const std::string& unit);

// True when the command could be run and ended with success.
bool succeeded(const std::expected<platform::ProcessOutput, std::string>& outcome);

}  // namespace brenvo_agent::controller::systemd
