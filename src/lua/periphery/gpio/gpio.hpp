#pragma once
// The Lua class periphery.GPIO: one line of a GPIO character device.
#include <expected>
#include <lua.hpp>

#include "lua/error.hpp"

namespace brenvo_agent::lua::periphery::gpio {

// Stores the class table as package.loaded["periphery.GPIO"].
std::expected<void, Error> preload(lua_State* L);

}  // namespace brenvo_agent::lua::periphery::gpio
