#pragma once
// The Lua module `crc16`: crc16.compute(s) gives the CRC-16/XMODEM of a string.
#include <expected>
#include <lua.hpp>

#include "lua/error.hpp"

namespace brenvo_agent::lua::crc16 {

std::expected<void, Error> preload(lua_State* L);

}  // namespace brenvo_agent::lua::crc16
