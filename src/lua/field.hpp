#pragma once
// Reading a module table's functions from C++: the field is read in protected mode
// (an __index metamethod may run) and must be a function.
#include <expected>
#include <lua.hpp>

#include "lua/error.hpp"

namespace brenvo_agent::lua {

// The conversion error for the value at `index` where `wanted` was needed:
// "error converting Lua nil to function".
Error conversion_failure(lua_State* L, int index, const char* wanted);

// Pushes field `name` of the table at `index`, which must be a function.
std::expected<void, Error> push_function_field(lua_State* L, int index, const char* name);

}  // namespace brenvo_agent::lua
