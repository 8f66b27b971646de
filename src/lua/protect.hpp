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

// Fails on a thread too small for Lua (c_stack.hpp): every entry below checks it
// first, so the failure says why.
std::expected<void, Error> on_lua_stack();

// Runs fn(L) in protected mode; fn uses only the Lua API.
template <typename F>
std::expected<void, Error> protect(lua_State* L, F&& fn) {
  if (auto fits = on_lua_stack(); !fits) return fits;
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

namespace protect_detail {
struct TrampolineContext {
  int (*run)(lua_State*, void*);
  void* body;
};
// Pushes the cached C function that runs a Body (its last argument, a light
// userdata) on the arguments before it; caches it first, in protected mode.
std::expected<void, Error> push_trampoline(lua_State* L);
}  // namespace protect_detail

// Calls body(L) as a Lua C function in protected mode, with the `nargs` values at
// the top of the stack as its arguments 1..nargs; body returns how many values it
// pushed and `nresults` of them are left on the caller's stack. Unlike protect(),
// it passes values both ways. body uses only the Lua API and must not throw.
template <typename F>
std::expected<void, Error> protect_call(lua_State* L, int nargs, int nresults, F&& body) {
  using Body = std::remove_reference_t<F>;
  if (auto pushed = protect_detail::push_trampoline(L); !pushed) return pushed;
  lua_insert(L, -(nargs + 1));
  auto run = [](lua_State* state, void* raw) -> int { return (*static_cast<Body*>(raw))(state); };
  protect_detail::TrampolineContext context{run, &body};
  lua_pushlightuserdata(L, &context);
  return call(L, nargs + 1, nresults);
}

}  // namespace brenvo_agent::lua
