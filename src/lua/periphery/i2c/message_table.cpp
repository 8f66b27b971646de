/*
 * Reads an I2C message table as a script sees it: its length through __len when one is set, and
 * its flags through ordinary indexing, after which the flags entry is removed with a raw store.
 */
#include "lua/periphery/i2c/message_table.hpp"

#include <cmath>

namespace brenvo_agent::lua::periphery::i2c {

Converted<std::uint64_t> table_length(lua_State* L, int index) {
  if (!luaL_getmetafield(L, index, "__len")) return lua_objlen(L, index);
  lua_pushvalue(L, index);
  lua_call(L, 1, 1);
  // Only a number with no fractional part goes on to the usize conversion; 2.5 or a string fails
  // here.
  const bool whole = lua_type(L, -1) == LUA_TNUMBER && std::trunc(lua_tonumber(L, -1)) == lua_tonumber(L, -1);
  Converted<std::uint64_t> length =
      whole ? to_unsigned(L, -1, 64, "usize")
            : std::unexpected(ConversionError{type_name(L, -1), "usize", "expected a whole number from __len"});
  lua_pop(L, 1);
  return length;
}

Converted<std::uint16_t> take_flags(lua_State* L, int index) {
  lua_getfield(L, index, "flags");
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return 0;
  }
  auto flags = to_unsigned(L, -1, 16, "u16");
  lua_pop(L, 1);
  if (!flags) return std::unexpected(flags.error());
  lua_pushliteral(L, "flags");
  lua_pushnil(L);
  lua_rawset(L, index);
  return static_cast<std::uint16_t>(*flags);
}

}  // namespace brenvo_agent::lua::periphery::i2c
