#pragma once
// The Lua class periphery.Serial: a serial port open for the object's life.
#include <expected>
#include <lua.hpp>

#include "lua/error.hpp"

namespace brenvo_agent::lua::periphery::serial {

// Stores the class table as package.loaded["periphery.Serial"].
std::expected<void, Error> preload(lua_State* L);

}  // namespace brenvo_agent::lua::periphery::serial
