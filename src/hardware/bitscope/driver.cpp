/*
 * Implements the BitScope driver's operations. open builds the Lua state and runs the script's
 * init under the serial device's lock. Each operation takes that lock for its whole exchange, then
 * calls the script through the shared call helpers. Meter readings are converted from raw values
 * by scale_meter, and get_meters holds one lock across all six readings.
 */
#include <vector>

#include "hardware/bitscope/bitscope.hpp"
#include "hardware/bitscope/script_calls.hpp"
#include "hardware/script_host.hpp"
#include "platform/device_lock.hpp"

namespace brenvo_agent::hardware::bitscope {

using platform::DeviceLock;

namespace {

// Calls the script for the raw reading and scales it. The caller must already hold the device
// lock, as both callers here do.
std::expected<double, lua::Error> scaled_meter(lua_State* L, std::uint8_t index) {
  auto raw = call_get_meter(L, index);
  if (!raw) return std::unexpected(raw.error());
  return scale_meter(index, *raw);
}

}  // namespace

std::expected<Driver, lua::Error> Driver::open(const lua::periphery::Devices& devices, const std::string& device,
                                               std::optional<std::uint32_t> timeout_ms) {
  auto state = new_script_state(devices);
  if (!state) return std::unexpected(state.error());
  if (auto loaded = load_script_module(state->get(), kModuleName, script()); !loaded) {
    return std::unexpected(loaded.error());
  }
  std::vector<ScriptParam> params{{"device", device}, {"baudrate", std::int64_t{kBaudRate}}};
  // The time-out is passed only when given, so otherwise the script's own default applies.
  if (timeout_ms) params.emplace_back("timeoutMillis", std::int64_t{*timeout_ms});
  {
    // Opening sets the line's speed and framing: not in the middle of another
    // user's exchange.
    auto lock = DeviceLock::acquire(device);
    if (auto init = init_script_module(state->get(), kModuleName, params); !init) return std::unexpected(init.error());
  }
  return Driver(std::move(*state), device);
}

std::expected<Status, lua::Error> Driver::get_status() {
  auto lock = DeviceLock::acquire(device_);
  return call_get_status(lua());
}

std::expected<std::string, lua::Error> Driver::get_uuid() {
  auto lock = DeviceLock::acquire(device_);
  return call_for_text(lua(), "get_uuid", {});
}

std::expected<std::string, lua::Error> Driver::get_remote_uuid(std::uint8_t station) {
  // The arguments are built before the lock is taken, which keeps the hold to the exchange itself.
  const ScriptArg args[] = {std::uint64_t{station}};
  auto lock = DeviceLock::acquire(device_);
  return call_for_text(lua(), "get_remote_uuid", args);
}

std::expected<void, lua::Error> Driver::set_remote_power(std::uint8_t station, bool on) {
  const ScriptArg args[] = {std::uint64_t{station}, on};
  auto lock = DeviceLock::acquire(device_);
  return call_for_nothing(lua(), "set_remote_power", args);
}

std::expected<double, lua::Error> Driver::get_meter(std::uint8_t index) {
  auto lock = DeviceLock::acquire(device_);
  return scaled_meter(lua(), index);
}

// One hold of the line for all six, like every other operation.
std::expected<std::array<double, 6>, lua::Error> Driver::get_meters() {
  std::array<double, 6> values{};
  auto lock = DeviceLock::acquire(device_);
  // A failure at any index returns that error and discards the readings already taken; the lock is
  // released on return.
  for (std::uint8_t index = 0; index < values.size(); ++index) {
    auto value = scaled_meter(lua(), index);
    if (!value) return std::unexpected(value.error());
    values[index] = *value;
  }
  return values;
}

std::expected<Status, lua::Error> Driver::unlock(std::string_view key) {
  const ScriptArg args[] = {std::string(key)};
  auto lock = DeviceLock::acquire(device_);
  // Both calls run under one lock, so no other user's exchange can come between the key and the
  // status request.
  if (auto sent = call_for_nothing(lua(), "unlock", args); !sent) return std::unexpected(sent.error());
  return call_get_status(lua());
}

}  // namespace brenvo_agent::hardware::bitscope
