/*
 * Wraps the driver script's functions for the bitscope Driver. Each wrapper goes through
 * call_script_function, then turns the values left on the stack into C++ types. A failed
 * conversion becomes a lua::Error of kind Conversion. The wrappers that read results hold a
 * StackRestore, so those results are popped on every return path.
 */
#include "hardware/bitscope/script_calls.hpp"

#include "lua/convert.hpp"
#include "lua/stack.hpp"

namespace brenvo_agent::hardware::bitscope {
namespace {

lua::Error conversion_error(const lua::ConversionError& error) {
  return lua::Error{lua::Error::Kind::Conversion, error.text()};
}

std::expected<std::uint8_t, lua::Error> to_u8(lua_State* L, int index) {
  auto value = lua::to_unsigned(L, index, 8, "u8");
  if (!value) return std::unexpected(conversion_error(value.error()));
  return static_cast<std::uint8_t>(*value);
}

}  // namespace

std::expected<Status, lua::Error> call_get_status(lua_State* L) {
  lua::StackRestore restore(L);
  if (auto called = call_script_function(L, kModuleName, "get_status", {}, 5); !called) {
    return std::unexpected(called.error());
  }
  // get_status's five results are the top five stack slots, so the first is four below the top:
  // with a top of 10 they occupy 6 to 10.
  const int first = lua_gettop(L) - 4;
  std::array<std::uint8_t, 5> values{};
  for (int i = 0; i < 5; ++i) {
    auto value = to_u8(L, first + i);
    if (!value) return std::unexpected(value.error());
    values[static_cast<std::size_t>(i)] = *value;
  }
  return Status{values[0], values[1], values[2], values[3], values[4]};
}

std::expected<std::uint16_t, lua::Error> call_get_meter(lua_State* L, std::uint8_t index) {
  lua::StackRestore restore(L);
  // The index is widened to std::uint64_t, the only numeric ScriptArg alternative, and reaches the
  // script as a Lua number.
  const ScriptArg args[] = {std::uint64_t{index}};
  if (auto called = call_script_function(L, kModuleName, "get_meter", args, 1); !called) {
    return std::unexpected(called.error());
  }
  auto raw = lua::to_unsigned(L, -1, 16, "u16");
  if (!raw) return std::unexpected(conversion_error(raw.error()));
  return static_cast<std::uint16_t>(*raw);
}

std::expected<std::string, lua::Error> call_for_text(lua_State* L, const char* name, std::span<const ScriptArg> args) {
  lua::StackRestore restore(L);
  if (auto called = call_script_function(L, kModuleName, name, args, 1); !called) {
    return std::unexpected(called.error());
  }
  auto text = lua::to_text(L, -1);
  if (!text) return std::unexpected(conversion_error(text.error()));
  return std::move(*text);
}

// There is no StackRestore here: with call_script_function's default nresults of 0, nothing is
// left on the stack to pop.
std::expected<void, lua::Error> call_for_nothing(lua_State* L, const char* name, std::span<const ScriptArg> args) {
  return call_script_function(L, kModuleName, name, args);
}

}  // namespace brenvo_agent::hardware::bitscope
