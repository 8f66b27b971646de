#pragma once
// The host of the embedded driver scripts. A driver script returns its module
// table; the host keeps it in the state's registry under the module name
// ("brenvo.hardware.argon40") and its context table under the name + ".context",
// never in package.loaded, so scripts and lambdas cannot `require` a driver.
//
// Order for one state: new_script_state, load_script_module, init_script_module,
// then any number of call_script_function.
#include <cstdint>
#include <expected>
#include <lua.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "lua/error.hpp"
#include "lua/periphery/devices/devices.hpp"
#include "lua/state.hpp"

namespace brenvo_agent::hardware {

// A driver parameter given to `init`: texts become strings, integers numbers.
using ScriptParam = std::pair<std::string, std::variant<std::string, std::int64_t>>;
// An argument of a driver function.
using ScriptArg = std::variant<std::uint64_t, bool, std::string>;

// A fresh state with `periphery` registered, and nothing else.
std::expected<lua::State, lua::Error> new_script_state(
    const lua::periphery::Devices& devices);

// Runs `script` and keeps the table it returns under `module_name`, replacing any
// earlier one.
std::expected<void, lua::Error> load_script_module(lua_State* L, std::string_view module_name, std::string_view script);

// Makes a new empty context table (dropping the previous one), then calls the
// module's init(context, params). Its results are ignored.
std::expected<void, lua::Error> init_script_module(lua_State* L, std::string_view module_name,
                                                   std::span<const ScriptParam> params);

// Calls the module's function `name` with (context, args...) and leaves its first
// `nresults` results on the stack for the caller to read and pop.
std::expected<void, lua::Error> call_script_function(lua_State* L, std::string_view module_name, const char* name,
                                                     std::span<const ScriptArg> args, int nresults = 0);

}  // namespace brenvo_agent::hardware
