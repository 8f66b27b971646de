#pragma once
// Running a lambda: its script evaluates to a module table whose function "handler"
// is called with (event, context); the handler's first result comes back as JSON.
#include <expected>
#include <lua.hpp>
#include <nlohmann/json.hpp>
#include <string_view>

#include "lua/error.hpp"

namespace brenvo_agent::controller::lambda {

// Pushes the table that `script` evaluates to. Text is compiled first as
// "return " + script, so a bare table constructor is a whole script, and else as a
// block; LuaJIT bytecode is loaded as it is. Anything but a table as the first
// result is a conversion error ("error converting Lua nil to table").
std::expected<void, lua::Error> evaluate_script(lua_State* L, std::string_view script, const char* chunk_name);

// The event and context are values of this state at the given indices. Leaves the
// stack as it found it.
std::expected<nlohmann::json, lua::Error> run_lambda_lua(lua_State* L, std::string_view script, int event, int context);

// As run_lambda_lua, with the event and the context converted from JSON first.
std::expected<nlohmann::json, lua::Error> run_lambda(lua_State* L, std::string_view script, nlohmann::json event,
                                                     nlohmann::json context);

}  // namespace brenvo_agent::controller::lambda
