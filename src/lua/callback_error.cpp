/*
 * Builds and recognizes callback errors. push_callback_error copies the failure text and a
 * traceback into one userdata block and gives it a shared metatable, which push_metatable makes on
 * first use and keeps in the registry under the address of kMetatableKey. callback_error_text
 * tells such a value from other userdata by comparing its metatable with that registry entry, and
 * error_to_string uses it as the __tostring metamethod. raise pushes the value and throws it with
 * lua_error.
 */
#include "lua/callback_error.hpp"

#include <cstring>
#include <string>

namespace brenvo_agent::lua {
namespace {

// Its address is the registry key of the metatable; nothing a script can reach.
const char kMetatableKey = 0;

int error_to_string(lua_State* L) {
  auto text = callback_error_text(L, 1);
  if (!text) return 0;
  lua_pushlstring(L, text->data(), text->size());
  return 1;
}

void push_metatable(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kMetatableKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  // Made once per state; later calls reuse the registry entry.
  if (lua_istable(L, -1)) return;
  lua_pop(L, 1);
  lua_createtable(L, 0, 2);
  lua_pushcfunction(L, error_to_string);
  lua_setfield(L, -2, "__tostring");
  // A false __metatable makes getmetatable give false and setmetatable refuse, so scripts cannot
  // swap the metatable.
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_pushlightuserdata(L, const_cast<char*>(&kMetatableKey));
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

// Trailing whitespace goes, so exactly one line break ends the value.
std::string_view without_trailing_space(std::string_view text) {
  while (!text.empty() && std::strchr(" \t\r\n\v\f", text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

void push_callback_error(lua_State* L, std::string_view text) {
  luaL_traceback(L, L, nullptr, 1);
  size_t size = 0;
  const char* raw = lua_tolstring(L, -1, &size);
  const std::string_view traceback = without_trailing_space({raw, size});
  // Text, line break, traceback, line break: "bad" with a 10-byte traceback gives 3 + 1 + 10 + 1 =
  // 15 bytes.
  const size_t total = text.size() + 1 + traceback.size() + 1;
  auto* bytes = static_cast<char*>(lua_newuserdata(L, total));
  std::memcpy(bytes, text.data(), text.size());
  bytes[text.size()] = '\n';
  std::memcpy(bytes + text.size() + 1, traceback.data(), traceback.size());
  bytes[total - 1] = '\n';
  // Drops the traceback string, which sits just below the new userdata.
  lua_remove(L, -2);
  push_metatable(L);
  lua_setmetatable(L, -2);
}

void raise(lua_State* L, std::string_view text) {
  push_callback_error(L, text);
  lua_error(L);
  __builtin_unreachable();
}

std::optional<std::string_view> callback_error_text(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) return std::nullopt;
  lua_pushlightuserdata(L, const_cast<char*>(&kMetatableKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  const bool ours = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  if (!ours) return std::nullopt;
  // lua_objlen on a userdata is its block size, so the view spans both line breaks; it stays valid
  // only while the userdata does.
  return std::string_view(static_cast<const char*>(lua_touserdata(L, index)), lua_objlen(L, index));
}

}  // namespace brenvo_agent::lua
