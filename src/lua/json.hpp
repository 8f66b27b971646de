#pragma once
// JSON values in and out of a Lua state, for lambdas and their results.
//
// Lua side: JSON null is the null marker (a light userdata holding NULL); a table
// made from a JSON array carries the array marker, a metatable of this state whose
// only field is __metatable = false, so an empty array goes back as [] (getmetatable
// gives false on it and setmetatable fails). Numbers are doubles, so integers are
// exact only up to 2^53 in magnitude.
//
// JSON side: nlohmann::json, whose objects keep their members sorted by name. A Lua
// value is written as compact JSON text by our own writer, reading tables raw (no
// metamethods), and that text is read back. Nesting is limited to 127 levels both
// ways and the text to a little under 4 MiB, so neither a deep value nor a huge one
// can exhaust the agent's stack or memory.
#include <cstddef>
#include <expected>
#include <lua.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "lua/error.hpp"

namespace brenvo_agent::lua {

inline constexpr int kJsonDepthLimit = 127;
// A lambda's result goes back to the server in one tunnel message of at most 4 MiB,
// whose envelope (ids, field tags and lengths) takes less than 64 bytes: a text
// within this bound always fits, so the bound is checked only here.
inline constexpr std::size_t kJsonTextLimit = (std::size_t{4} << 20) - 64;

// The failure of a result past kJsonTextLimit.
inline std::string json_too_large_text() {
  return "JSON result larger than " + std::to_string(kJsonTextLimit) + " bytes";
}

// Pushes the null marker (allocates nothing).
void push_null(lua_State* L);
bool is_null(lua_State* L, int index);

// Pushes the Lua form of `value`. Fails with a conversion error for nesting deeper
// than 127 levels ("error converting array to Lua table (recursion limit
// exceeded)"), or with a memory error.
std::expected<void, Error> push_json(lua_State* L, const nlohmann::json& value);

// The JSON form of the value at `index`. Failures are runtime errors:
// "runtime error: cannot serialize <function>", "... recursive table detected",
// "... key must be a string", "... recursion limit exceeded", "... JSON result
// larger than 4194240 bytes", and so on.
std::expected<nlohmann::json, Error> to_json(lua_State* L, int index);

}  // namespace brenvo_agent::lua
