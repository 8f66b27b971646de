#pragma once
// The BitScope blade controller, reached over its serial line through the embedded
// driver script. A Driver is one Lua state with the script loaded and initialised;
// each operation calls one script function (or a fixed few) and converts what it
// returns. Nothing here logs at trace level, retries, or remembers an exchange.
//
// Every exchange holds the process-wide lock of the serial device (initialising,
// each operation whole; get_blade_info per UUID), so two drivers on one line never
// take each other's echoes.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lua/error.hpp"
#include "lua/periphery/devices/devices.hpp"
#include "lua/state.hpp"

namespace brenvo_agent::hardware::bitscope {

inline constexpr std::string_view kModuleName = "brenvo.hardware.bitscope";
inline constexpr std::uint32_t kBaudRate = 115200;
// Sent to a controller that does not answer a status request.
inline constexpr std::string_view kUnlockKey = "PaxRivol";

// The driver script's text, embedded at build time.
std::string_view script();

struct Status {
  std::uint8_t id = 0;   // this node's station
  std::uint8_t ms = 0;   // 0 master, 255 slave
  std::uint8_t pwr = 0;  // 0 OFF, 1 ENABLED, 2 DISABLED
  std::uint8_t cur = 0;
  std::uint8_t fan = 0;
};

// The four stations of a blade in ascending order, and the UUID each reported.
struct BladeInfo {
  std::vector<std::uint8_t> stations;
  std::vector<std::string> uuids;
};

// factor(index) * raw * 2^-16, the factor first.
double scale_meter(std::uint8_t index, std::uint16_t raw);

class Driver {
 public:
  // A fresh state with `periphery` from `devices`, the script loaded and its init
  // run with (device, baudrate). `timeout_ms` is the script's per-character
  // time-out; the agent leaves it unset (50 ms).
  static std::expected<Driver, lua::Error> open(const lua::periphery::Devices& devices, const std::string& device,
                                                std::optional<std::uint32_t> timeout_ms = std::nullopt);

  std::expected<Status, lua::Error> get_status();
  std::expected<std::string, lua::Error> get_uuid();
  std::expected<std::string, lua::Error> get_remote_uuid(std::uint8_t station);
  std::expected<void, lua::Error> set_remote_power(std::uint8_t station, bool on);
  std::expected<double, lua::Error> get_meter(std::uint8_t index);
  // Meters 0 to 5; the first failure ends it.
  std::expected<std::array<double, 6>, lua::Error> get_meters();
  // Sends `key`, then asks the status again.
  std::expected<Status, lua::Error> unlock(std::string_view key);
  // Without a station, this node's own (from get_status).
  std::expected<BladeInfo, lua::Error> get_blade_info(std::optional<std::uint8_t> station = std::nullopt);

  lua_State* lua() const { return state_.get(); }
  const std::string& device() const { return device_; }

 private:
  Driver(lua::State state, std::string device) : state_(std::move(state)), device_(std::move(device)) {}

  lua::State state_;
  std::string device_;
};

}  // namespace brenvo_agent::hardware::bitscope
