/*
 * Converts between nlohmann::json values and Lua values on a state's stack. push_json first
 * measures the JSON's depth with too_deep, then builds tables recursively inside protect_call and
 * tags each array with a cached marker metatable. to_json copies the Lua value as the only
 * argument of a protected call, has write_json_text render it, and parses that text back, so every
 * result passes through nlohmann's reader. JSON null is a light userdata holding NULL in both
 * directions.
 */
#include "lua/json.hpp"

#include "lua/json_writer.hpp"
#include "lua/protect.hpp"
#include "lua/stack.hpp"

namespace brenvo_agent::lua {
namespace {

using nlohmann::json;

// Its address is the registry key of the array marker.
const char kArrayMarkerKey = 0;

// Raises on a memory failure; runs protected.
void push_array_marker(lua_State* L) {
  // The marker is made once per state on first use and kept in the registry under this file's
  // static address, so all arrays of one state share one table.
  lua_pushlightuserdata(L, const_cast<char*>(&kArrayMarkerKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) return;
  lua_pop(L, 1);
  lua_createtable(L, 0, 1);
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_pushlightuserdata(L, const_cast<char*>(&kArrayMarkerKey));
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

// The kind of the first container found nested deeper than the limit, if any. The
// depth is checked before anything is pushed, so pushing recurses at most 127 deep.
const char* too_deep(const json& value, int depth) {
  if (!value.is_structured()) return nullptr;
  // A container at depth d fails when d + 1 exceeds 127: 127 nested arrays pass, and the 128th is
  // reported under its own kind.
  if (depth + 1 > kJsonDepthLimit) return value.is_array() ? "array" : "object";
  for (const auto& element : value) {
    if (const char* kind = too_deep(element, depth + 1)) return kind;
  }
  return nullptr;
}

void push_value(lua_State* L, const json& value);

void push_array(lua_State* L, const json& value) {
  lua_createtable(L, static_cast<int>(value.size()), 0);
  int position = 1;
  for (const auto& element : value) {
    push_value(L, element);
    lua_rawseti(L, -2, position++);
  }
  push_array_marker(L);
  lua_setmetatable(L, -2);
}

void push_object(lua_State* L, const json& value) {
  lua_createtable(L, 0, static_cast<int>(value.size()));
  for (const auto& [name, member] : value.items()) {
    lua_pushlstring(L, name.data(), name.size());
    push_value(L, member);
    lua_rawset(L, -3);
  }
}

void push_value(lua_State* L, const json& value) {
  // Each nesting level first reserves stack room, so a stack that cannot grow raises a Lua error
  // inside protect_call instead of overrunning.
  luaL_checkstack(L, 4, "JSON value nested too deeply");
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      push_null(L);
      return;
    case json::value_t::boolean:
      lua_pushboolean(L, value.get<bool>());
      return;
    case json::value_t::number_integer:
      // Integers pass through a double: 9007199254740993 (2^53 + 1) arrives in Lua as
      // 9007199254740992.
      lua_pushnumber(L, static_cast<lua_Number>(value.get<std::int64_t>()));
      return;
    case json::value_t::number_unsigned:
      lua_pushnumber(L, static_cast<lua_Number>(value.get<std::uint64_t>()));
      return;
    case json::value_t::number_float:
      lua_pushnumber(L, value.get<double>());
      return;
    case json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      lua_pushlstring(L, text.data(), text.size());
      return;
    }
    case json::value_t::binary:
      push_null(L);  // never made by the JSON reader
      return;
    case json::value_t::array:
      push_array(L, value);
      return;
    case json::value_t::object:
      push_object(L, value);
      return;
  }
}

Error runtime_failure(const std::string& message) { return Error{Error::Kind::Runtime, "runtime error: " + message}; }

std::expected<json, Error> read_back(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const std::exception& e) {
    return std::unexpected(runtime_failure(e.what()));
  }
}

}  // namespace

void push_null(lua_State* L) { lua_pushlightuserdata(L, nullptr); }

bool is_null(lua_State* L, int index) {
  return lua_type(L, index) == LUA_TLIGHTUSERDATA && lua_touserdata(L, index) == nullptr;
}

bool has_array_marker(lua_State* L, int index) {
  if (!lua_getmetatable(L, index)) return false;
  lua_pushlightuserdata(L, const_cast<char*>(&kArrayMarkerKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  // Before any array is pushed, the registry gives nil, which no metatable equals, so the answer
  // is false; both the metatable and the looked-up value are popped.
  const bool marked = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return marked;
}

std::expected<void, Error> push_json(lua_State* L, const json& value) {
  if (const char* kind = too_deep(value, 0)) {
    return std::unexpected(Error{Error::Kind::Conversion,
                                 std::string("error converting ") + kind + " to Lua table (recursion limit exceeded)"});
  }
  return protect_call(L, 0, 1, [&](lua_State* state) {
    push_value(state, value);
    return 1;
  });
}

std::expected<json, Error> to_json(lua_State* L, int index) {
  // The copy becomes the only argument of the protected call, which is why the writer reads index
  // 1 inside it.
  lua_pushvalue(L, absolute_index(L, index));
  std::expected<std::string, std::string> text;
  auto written = protect_call(L, 1, 0, [&](lua_State* state) {
    text = write_json_text(state, 1);
    return 0;
  });
  if (!written) return std::unexpected(written.error());
  if (!text) return std::unexpected(runtime_failure(text.error()));
  // The parsed text becomes the nlohmann value, and a parse exception turns into a runtime error
  // instead of escaping.
  return read_back(*text);
}

}  // namespace brenvo_agent::lua
