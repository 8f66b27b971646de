#pragma once
// The Lua package `periphery`: the classes GPIO, I2C, LED and Serial, reached with
// require('periphery.GPIO') and so on, and the aggregate require('periphery').
#include <expected>
#include <lua.hpp>

#include "lua/error.hpp"
#include "lua/periphery/devices/devices.hpp"

namespace brenvo_agent::lua::periphery {

// Registers the four classes, then the aggregate module, into a fresh state. The
// first registration that fails is returned; those made before it stay.
std::expected<void, Error> preload(lua_State* L, const Devices& devices = Devices::system());

}  // namespace brenvo_agent::lua::periphery
