#pragma once
// Runs Lua snippets in a test state and gives back `tostring` of their first result,
// or the error text the agent would see.
#include <expected>
#include <lua.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lua/protect.hpp"

namespace brenvo_agent::test_support {

inline std::expected<std::string, std::string> eval(lua_State* L, std::string_view code) {
  const int top = lua_gettop(L);
  if (auto loaded = lua::load(L, code, "=test"); !loaded) return std::unexpected(loaded.error().text);
  if (auto called = lua::call(L, 0, 1); !called) return std::unexpected(called.error().text);
  lua_getglobal(L, "tostring");
  lua_insert(L, -2);
  if (auto shown = lua::call(L, 1, 1); !shown) return std::unexpected(shown.error().text);
  std::string text = lua_tostring(L, -1) ? lua_tostring(L, -1) : "";
  lua_settop(L, top);
  return text;
}

// The first line of an error text: the failure without its traceback.
inline std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Each line of a log up to its traceback.
inline std::vector<std::string> first_lines(std::vector<std::string> lines) {
  for (auto& line : lines) line = first_line(line);
  return lines;
}

// The first line of what `code` raised; "<no error>" when it returned normally.
inline std::string error_of(lua_State* L, std::string_view code) {
  auto result = eval(L, code);
  return result ? "<no error>" : first_line(result.error());
}

}  // namespace brenvo_agent::test_support

namespace std {
// Lets test failures show what a snippet gave back.
inline void PrintTo(const expected<string, string>& result, ostream* out) {
  *out << (result ? "value \"" + *result + "\"" : "error \"" + result.error() + "\"");
}
}  // namespace std
