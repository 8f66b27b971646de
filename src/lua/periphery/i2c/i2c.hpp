#pragma once
// The Lua class periphery.I2C: SMBus transfers on an I2C character device.
#include <expected>
#include <lua.hpp>

#include "lua/error.hpp"

namespace brenvo_agent::lua::periphery::i2c {

// Stores the class table, with the I2C_M_* flags, as package.loaded["periphery.I2C"].
std::expected<void, Error> preload(lua_State* L);

}  // namespace brenvo_agent::lua::periphery::i2c
