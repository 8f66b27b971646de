/*
 * Converts Lua stack values into the parameter types of members, failing with a ConversionError
 * that holds the value's type_name, the target's name and an optional reason. Numeric targets go
 * through numeric, which takes numbers and strings Lua reads as numbers; text targets also check
 * UTF-8, while byte targets take strings as they are. to_text_form writes every value, falling
 * back to __tostring and then to Lua's "type: address" form, and writes numbers through
 * plain_decimal.
 */
#include "lua/convert.hpp"

#include <charconv>
#include <cmath>

#include "lua/callback_error.hpp"
#include "util/utf8.hpp"

namespace brenvo_agent::lua {
namespace {

constexpr const char* kExpectedNumber = "expected number or string coercible to number";
constexpr const char* kExpectedString = "expected string or number";

// The range is -2^63 inclusive to 2^63 exclusive, so the cast to long long in plain_decimal cannot
// overflow; NaN fails the trunc comparison and infinities fail the range.
bool is_integer(double value) { return std::trunc(value) == value && value >= -0x1p63 && value < 0x1p63; }

// A number or a string Lua reads as a number.
std::optional<double> numeric(lua_State* L, int index) {
  const int type = lua_type(L, index);
  if (type != LUA_TNUMBER && type != LUA_TSTRING) return std::nullopt;
  if (!lua_isnumber(L, index)) return std::nullopt;
  return lua_tonumber(L, index);
}

// Lua's own text for a number, without changing the value on the stack.
std::string lua_number_text(lua_State* L, int index) {
  // lua_tolstring turns a number into a string in place, so a copy is converted to leave the
  // caller's value a number.
  lua_pushvalue(L, index);
  size_t size = 0;
  const char* text = lua_tolstring(L, -1, &size);
  std::string result(text, size);
  lua_pop(L, 1);
  return result;
}

std::string raw_string(lua_State* L, int index) {
  size_t size = 0;
  const char* text = lua_tolstring(L, index, &size);
  return std::string(text, size);
}

Converted<std::string> checked_utf8(std::string text) {
  if (auto error = util::check_utf8(text)) return std::unexpected(ConversionError{"string", "&str", error->text()});
  return text;
}

}  // namespace

std::string type_name(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TNONE:
    case LUA_TNIL:
      return "nil";
    case LUA_TNUMBER:
      // A number is "integer" only by value: 3.0 is "integer", 3.5 and 2^63 are "number".
      return is_integer(lua_tonumber(L, index)) ? "integer" : "number";
    case LUA_TUSERDATA:
      // Callback errors passed on are named "error" so messages tell them apart from other
      // userdata.
      return callback_error_text(L, index) ? "error" : "userdata";
    case LUA_TLIGHTUSERDATA:
      return "lightuserdata";  // Lua itself calls both kinds "userdata"
    default:
      return lua_typename(L, lua_type(L, index));
  }
}

bool to_boolean(lua_State* L, int index) { return lua_toboolean(L, index) != 0; }

Converted<std::uint64_t> to_unsigned(lua_State* L, int index, unsigned bits, const char* target) {
  auto value = numeric(L, index);
  if (!value) return std::unexpected(ConversionError{type_name(L, index), target, kExpectedNumber});
  // limit is 2^bits; the negated test also rejects NaN. With bits 8: 255.9 gives 255, -0.5 gives
  // 0, while 256 and -1 fail.
  const double limit = std::ldexp(1.0, static_cast<int>(bits));
  if (!(*value > -1.0 && *value < limit)) {
    return std::unexpected(ConversionError{type_name(L, index), target, "out of range"});
  }
  return static_cast<std::uint64_t>(std::trunc(*value));
}

Converted<std::string> to_text(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TSTRING:
      return checked_utf8(raw_string(L, index));
    case LUA_TNUMBER:
      // Numbers keep Lua's own tostring form here, unlike to_text_form, which uses plain_decimal.
      return lua_number_text(L, index);
    default:
      return std::unexpected(ConversionError{type_name(L, index), "String", kExpectedString});
  }
}

Converted<std::string> to_bytes(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TSTRING:
      return raw_string(L, index);
    case LUA_TNUMBER:
      return lua_number_text(L, index);
    default:
      return std::unexpected(ConversionError{type_name(L, index), "string", kExpectedString});
  }
}

Converted<std::string> to_text_form(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TNONE:
    case LUA_TNIL:
      return std::string("nil");
    case LUA_TBOOLEAN:
      return std::string(lua_toboolean(L, index) ? "true" : "false");
    case LUA_TNUMBER:
      return plain_decimal(lua_tonumber(L, index));
    case LUA_TSTRING:
      return checked_utf8(raw_string(L, index));
    default:
      break;
  }
  // luaL_callmeta pushes a result only when the metafield exists; luaL_error leaves this function
  // by a Lua error, not by a Converted value.
  if (luaL_callmeta(L, index, "__tostring")) {
    if (!lua_isstring(L, -1)) luaL_error(L, "'__tostring' must return a string");
    std::string text = raw_string(L, -1);
    lua_pop(L, 1);
    return checked_utf8(std::move(text));
  }
  // The fallback names the Lua type and the object's address, as Lua's tostring does.
  lua_pushfstring(L, "%s: %p", luaL_typename(L, index), lua_topointer(L, index));
  std::string text = raw_string(L, -1);
  lua_pop(L, 1);
  return text;
}

Converted<void> check_table(lua_State* L, int index) {
  if (lua_istable(L, index)) return {};
  return std::unexpected(ConversionError{type_name(L, index), "table", std::nullopt});
}

Converted<double> to_float(lua_State* L, int index) {
  if (auto value = numeric(L, index)) return *value;
  return std::unexpected(ConversionError{type_name(L, index), "f64", kExpectedNumber});
}

std::string plain_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Integral values print as integers: 1e15 gives "1000000000000000", not "1e+15".
  if (is_integer(value)) return std::to_string(static_cast<long long>(value));
  // Fixed notation of values at or beyond 2^63 writes every integer digit, up to 309 for the
  // largest double, and tiny values write hundreds of leading zeros, so the buffer is sized for
  // the longest form.
  char buffer[1100];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

}  // namespace brenvo_agent::lua
