#pragma once
// The Lua modules `socket` (gettime, sleep, dns) and `socket.dns` (gethostname).
#include <expected>
#include <lua.hpp>

#include "lua/error.hpp"

namespace brenvo_agent::lua::socket {

std::expected<void, Error> preload(lua_State* L);

namespace dns {
std::expected<void, Error> preload(lua_State* L);
}  // namespace dns

}  // namespace brenvo_agent::lua::socket
