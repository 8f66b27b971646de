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

// Lua that defines deep(), a recursion through gsub callbacks that ends only with an
// error, and near_end(f), which calls f where the C stack is nearly short: 500 gsub
// levels above the deepest chain this thread's Lua or C stack allows (how deep that is
// depends on the build). A coroutine started there gets a fresh Lua stack, so deep()
// in it meets the short C stack first, an error the state's hook raises.
inline constexpr const char* kNearTheCStackEnd = R"(
local function deep() return (string.gsub('x', 'x', deep)) end
local function near_end(f)
  local depth = 0
  local function probe() depth = depth + 1 return (string.gsub('x', 'x', probe)) end
  pcall(probe)
  local n, result = 0
  local function descend()
    n = n + 1
    if n < depth - 500 then return (string.gsub('x', 'x', descend)) end
    result = f()
    return 'x'
  end
  descend()
  return result
end
)";

// Built-in functions of LuaJIT that have crashed it when an allocation inside them
// failed, each with its arguments, for fill_then_call.
inline constexpr const char* kBuiltinCalls[] = {"string.len, 'abc'", "tostring, j + 0.5",
                                                "string.upper, 'abcdefghij'", "select, '#', 1, 2",
                                                "string.sub, 'abcdefghij', 2, 9"};

// A chunk that fills its state with strings until no more fits, halving the size at
// each refusal, then makes `call` (a function and its arguments) under pcall many
// times: each call meets a state with no room.
inline std::string fill_then_call(std::string_view call) {
  return R"(
    local keep = {} for i = 1, 200 do keep[i] = false end
    local chars = {} for c = 0, 255 do chars[c + 1] = string.char(c) end
    local size, i = 2^24, 0
    local function fill() keep[i] = string.rep(chars[i % 256 + 1], size) end
    while size >= 1 and i < 199 do
      i = i + 1
      if not pcall(fill) then keep[i] = false i = i - 1 size = math.floor(size / 2) end
    end
    for j = 1, 65536 do pcall()" + std::string(call) + ") end\n";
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
