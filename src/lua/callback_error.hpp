#pragma once
// The error value raised into scripts for every failure of a constructor or member:
// a userdata whose `tostring` is the failure's text, a line break, the traceback
// taken at the failing call and a line break. Its metatable is protected.
#include <lua.hpp>
#include <optional>
#include <string_view>

namespace brenvo_agent::lua {

void push_callback_error(lua_State* L, std::string_view text);

[[noreturn]] void raise(lua_State* L, std::string_view text);

// The whole text (traceback included) of a callback error at `index`, if it is one.
std::optional<std::string_view> callback_error_text(lua_State* L, int index);

}  // namespace brenvo_agent::lua
