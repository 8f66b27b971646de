#pragma once
// Compact JSON text of a Lua value, read raw (no metamethods run, so writing never
// calls back into a script). Used by lua/json.cpp inside a protected call.
#include <expected>
#include <lua.hpp>
#include <string>

namespace brenvo_agent::lua {

// The text of the value at `index` (an absolute index), or the writer's message.
// Must run in protected mode: growing the Lua stack may raise a memory error.
std::expected<std::string, std::string> write_json_text(lua_State* L, int index);

// Whether the table at `index` carries the array marker of this state.
bool has_array_marker(lua_State* L, int index);

}  // namespace brenvo_agent::lua
