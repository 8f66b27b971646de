#pragma once
// The CPU temperature as the fan loops and the node_hwmon temperature collector
// read it: thermal zone 0, or the first sensor of the first hardware monitor when
// that cannot be read, in millidegrees Celsius, given in degrees.
#include <expected>
#include <filesystem>
#include <string>

namespace brenvo_agent::platform {

// Reads <sys>/class/thermal/thermal_zone0/temp, else
// <sys>/class/hwmon/hwmon0/temp1_input, as a single-precision number divided by
// 1000. Fails with the second file's failure. A file may hold "nan" or "inf";
// callers that cannot use such a value check for it.
std::expected<float, std::string> read_cpu_temperature(const std::filesystem::path& sys);

}  // namespace brenvo_agent::platform
