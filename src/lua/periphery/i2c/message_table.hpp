#pragma once
// Reading the message list of I2c.transfer. These call Lua (metamethods included)
// and may raise; the conversion failures come back as values.
#include <cstdint>
#include <lua.hpp>

#include "lua/convert.hpp"

namespace brenvo_agent::lua::periphery::i2c {

// The length of the table at `index`. LuaJIT ignores __len on tables, so a __len
// metamethod is called here; its result must be a whole number of at least 0.
Converted<std::uint64_t> table_length(lua_State* L, int index);

// Takes the `flags` entry of the message at `index` (ordinary indexing) and removes
// it with a raw assignment; 0 when it is nil. A failing conversion leaves it.
Converted<std::uint16_t> take_flags(lua_State* L, int index);

}  // namespace brenvo_agent::lua::periphery::i2c
