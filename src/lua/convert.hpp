#pragma once
// Lua values to the parameter types of members. A failure is a ConversionError
// naming the value's Lua type and the wanted type.
#include <cstdint>
#include <expected>
#include <lua.hpp>
#include <string>

#include "lua/error.hpp"

namespace brenvo_agent::lua {

template <typename T>
using Converted = std::expected<T, ConversionError>;

// "nil", "boolean", "integer" (an integral number in the signed 64-bit range),
// "number", "string", "table", "function", "thread", "userdata", "lightuserdata",
// and "error" for a callback error passed on.
std::string type_name(lua_State* L, int index);

bool to_boolean(lua_State* L, int index);

// An unsigned integer of `bits` bits (8 to 64): an integral number in range, a number
// with a fraction above -1 truncated toward zero, or a string Lua reads as a number.
Converted<std::uint64_t> to_unsigned(lua_State* L, int index, unsigned bits, const char* target);

// A string that is valid UTF-8, or a number as Lua's tostring writes it ("String").
Converted<std::string> to_text(lua_State* L, int index);

// Any bytes, or a number as Lua's tostring writes it ("string").
Converted<std::string> to_bytes(lua_State* L, int index);

// Every value as text; a number in plain decimal. Calls __tostring, which may raise.
Converted<std::string> to_text_form(lua_State* L, int index);

// Fails unless the value is a table.
Converted<void> check_table(lua_State* L, int index);

// A number, or a string Lua reads as one ("f64").
Converted<double> to_float(lua_State* L, int index);

// A number as text in shortest fixed notation: integral values in the signed 64-bit
// range as integers, others with as many digits as give the same number back.
std::string plain_decimal(double value);

}  // namespace brenvo_agent::lua
