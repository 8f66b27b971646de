#pragma once
// Every entry of the agent into Lua goes through here, so a Lua error comes back as
// an `Error` value instead of reaching LuaJIT's panic handler.
#include <expected>
#include <lua.hpp>
#include <string_view>
#include <type_traits>

#include "lua/error.hpp"

namespace brenvo_agent::lua {

// Takes the error value at the top of the stack (popping it) as the agent reports it.
Error pop_error(lua_State* L, int status);

// Runs fn(L) in protected mode; fn uses only the Lua API.
template <typename F>
std::expected<void, Error> protect(lua_State* L, F&& fn) {
  struct Context {
    std::remove_reference_t<F>& body;
  };
  Context context{fn};
  auto thunk = [](lua_State* state) -> int {
    auto* ctx = static_cast<Context*>(lua_touserdata(state, 1));
    lua_settop(state, 0);
    ctx->body(state);
    return 0;
  };
  const int status = lua_cpcall(L, thunk, &context);
  if (status != 0) return std::unexpected(pop_error(L, status));
  return {};
}

// Keeps the message handler of `call` in the registry; State::open does this.
void install_message_handler(lua_State* L);

// Pushes the compiled chunk.
std::expected<void, Error> load(lua_State* L, std::string_view chunk, const char* name);

// Calls the function below its `nargs` arguments; a Lua error that reaches here gets
// "runtime error: " and the traceback, a callback error keeps its own text.
std::expected<void, Error> call(lua_State* L, int nargs, int nresults);

std::expected<void, Error> exec(lua_State* L, std::string_view chunk, const char* name);

}  // namespace brenvo_agent::lua
