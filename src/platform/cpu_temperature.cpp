/*
 * Reads the CPU temperature from sysfs as a bounded read of a text number, trimmed and parsed as
 * millidegrees, first from the thermal zone and then from the first hwmon sensor.
 */
#include "platform/cpu_temperature.hpp"

#include <charconv>
#include <fstream>

#include "util/io_error.hpp"

namespace brenvo_agent::platform {
namespace {

constexpr std::size_t kMostBytes = 64;  // a sysfs number is a few bytes; never read more

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::expected<float, std::string> read_degrees(const std::filesystem::path& path) {
  std::ifstream file(path);
  if (!file) return std::unexpected(util::IoError::last().text());
  char buffer[kMostBytes];
  file.read(buffer, sizeof buffer);
  std::string_view text = trimmed({buffer, static_cast<std::size_t>(file.gcount())});
  // from_chars rejects a leading plus sign, so it is dropped; "+45000" parses as 45000 and gives
  // 45.0.
  if (text.starts_with('+')) text.remove_prefix(1);
  float millidegrees = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), millidegrees);
  // The whole trimmed text must parse, so "45000 x" or an empty file is an error; from_chars does
  // accept "nan" and "inf".
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) {
    return std::unexpected("invalid temperature \"" + std::string(text) + "\" in " + path.string());
  }
  return millidegrees / 1000.0f;
}

}  // namespace

std::expected<float, std::string> read_cpu_temperature(const std::filesystem::path& sys) {
  // The hwmon file is tried only when the zone fails, and its result, error included, is what the
  // caller gets.
  if (auto zone = read_degrees(sys / "class/thermal/thermal_zone0/temp")) return zone;
  return read_degrees(sys / "class/hwmon/hwmon0/temp1_input");
}

}  // namespace brenvo_agent::platform
