#pragma once
// The Lua class periphery.LED: an LED of the Linux LED class, by name.
#include <expected>
#include <lua.hpp>

#include "lua/error.hpp"

namespace brenvo_agent::lua::periphery::led {

// Stores the class table as package.loaded["periphery.LED"].
std::expected<void, Error> preload(lua_State* L);

}  // namespace brenvo_agent::lua::periphery::led
