#pragma once
// The driver script's functions called in a state where it was loaded and
// initialised, their results converted as the Lua binding converts arguments. These
// take no device lock: the Driver decides how long an exchange holds it.
#include <cstdint>
#include <expected>
#include <lua.hpp>
#include <span>
#include <string>

#include "hardware/bitscope/bitscope.hpp"
#include "hardware/script_host.hpp"

namespace brenvo_agent::hardware::bitscope {

std::expected<Status, lua::Error> call_get_status(lua_State* L);

// The raw reading; a reply that was not hexadecimal (nil) fails the conversion.
std::expected<std::uint16_t, lua::Error> call_get_meter(lua_State* L, std::uint8_t index);

// A function whose first result is text.
std::expected<std::string, lua::Error> call_for_text(lua_State* L, const char* name, std::span<const ScriptArg> args);

// A function whose results are ignored.
std::expected<void, lua::Error> call_for_nothing(lua_State* L, const char* name, std::span<const ScriptArg> args);

}  // namespace brenvo_agent::hardware::bitscope
