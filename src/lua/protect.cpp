/*
 * Wraps each entry from the agent into Lua so that a failure comes back as an Error value. load
 * compiles a chunk, call runs the function under lua_pcall with a message handler that adds
 * "runtime error: " and a traceback, and exec does both in that order. pop_error turns the error
 * value left by either into an Error by its status. The trampoline lets protect_call run a C++
 * body as a Lua C function and turns an exception from it into a Lua error. The handler and the
 * trampoline are cached in the registry, keyed by the addresses of two file-local chars.
 */
#include "lua/protect.hpp"

#include <string>

#include "lua/c_stack.hpp"
#include "lua/callback_error.hpp"
#include "lua/finalizers.hpp"
#include "lua/hooks.hpp"
#include "lua/lock.hpp"

namespace brenvo_agent::lua {
namespace {

// Only the distinct addresses of these two keys matter, as light-userdata registry keys; their
// values are never read.
const char kHandlerKey = 0;
const char kTrampolineKey = 0;

std::string message_of(lua_State* L, int index) {
  if (auto text = callback_error_text(L, index)) return std::string(*text);
  size_t size = 0;
  if (const char* text = lua_tolstring(L, index, &size)) return std::string(text, size);
  return std::string("(error object is a ") + luaL_typename(L, index) + " value)";
}

// Only the Lua API here: a lua_CFunction lets no C++ exception out.
int message_handler(lua_State* L) {
  // A callback error already carries its finished text, so it is returned as it is, with no prefix
  // and no traceback.
  if (callback_error_text(L, 1)) return 1;
  if (lua_isstring(L, 1)) {
    lua_pushliteral(L, "runtime error: ");
    lua_pushvalue(L, 1);
    lua_concat(L, 2);
  } else {
    lua_pushfstring(L, "runtime error: (error object is a %s value)", luaL_typename(L, 1));
  }
  // Level 1 starts the traceback at the function that raised the error and leaves this handler
  // out; the prefixed message becomes the traceback's first line.
  luaL_traceback(L, L, lua_tostring(L, -1), 1);
  return 1;
}

// The handler is kept in the registry so that pushing it allocates nothing.
void push_handler(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kHandlerKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_isfunction(L, -1)) return;
  lua_pop(L, 1);
  lua_pushcfunction(L, message_handler);
  lua_pushlightuserdata(L, const_cast<char*>(&kHandlerKey));
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

// The last argument is the context of protect_call. A C++ exception from the body
// becomes a runtime error here instead of crossing into Lua.
int trampoline(lua_State* L) {
  // protect_call pushes the context last, so it is at -1; popping it leaves the body only its own
  // arguments 1..nargs.
  const auto* context = static_cast<const protect_detail::TrampolineContext*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  std::string failure;
  try {
    return context->run(L, context->body);
  } catch (...) {
    if (handling_foreign_exception()) throw;
    failure = Failure::runtime(current_exception_text()).text;
  }
  // The error is raised only after the catch block has ended, from the text copied into failure.
  raise(L, failure);
}

bool push_cached(lua_State* L, const char* key) {
  lua_pushlightuserdata(L, const_cast<char*>(key));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_isfunction(L, -1)) return true;
  lua_pop(L, 1);
  return false;
}

}  // namespace

namespace protect_detail {

std::expected<void, Error> push_trampoline(lua_State* L) {
  if (push_cached(L, &kTrampolineKey)) return {};
  // Storing into the registry can allocate, so the store runs under protect; a memory error there
  // comes back as an Error rather than reaching the panic handler.
  auto cached = protect(L, [](lua_State* state) {
    lua_pushlightuserdata(state, const_cast<char*>(&kTrampolineKey));
    lua_pushcfunction(state, trampoline);
    lua_rawset(state, LUA_REGISTRYINDEX);
  });
  if (!cached) return cached;
  // After a successful store the lookup finds the function and leaves it pushed.
  push_cached(L, &kTrampolineKey);
  return {};
}

}  // namespace protect_detail

void install_message_handler(lua_State* L) {
  push_handler(L);
  lua_pop(L, 1);
}

Error pop_error(lua_State* L, int status) {
  std::string message = message_of(L, -1);
  // Checked before the pop, while the error value is still at -1.
  const bool wrapped = callback_error_text(L, -1).has_value();
  lua_pop(L, 1);
  switch (status) {
    case LUA_ERRSYNTAX:
      return Error{Error::Kind::Syntax, "syntax error: " + message};
    case LUA_ERRMEM:
      return Error{Error::Kind::Memory, "memory error: " + message};
    default:
      // The message handler has already added "runtime error: ", so this check keeps the prefix
      // from doubling; an error raised without that handler, such as one from protect's
      // lua_cpcall, gets the prefix here.
      if (wrapped || message.starts_with("runtime error: ")) return Error{Error::Kind::Runtime, message};
      return Error{Error::Kind::Runtime, "runtime error: " + message};
  }
}

std::expected<void, Error> on_lua_stack() {
  if (!c_stack_too_small()) return {};
  return std::unexpected(Error{Error::Kind::Runtime, std::string("runtime error: ") + kSmallStackText});
}

std::expected<void, Error> load(lua_State* L, std::string_view chunk, const char* name) {
  if (auto fits = on_lua_stack(); !fits) return fits;
  const int status = luaL_loadbuffer(L, chunk.data(), chunk.size(), name);
  if (status != 0) return std::unexpected(pop_error(L, status));
  return {};
}

std::expected<void, Error> call(lua_State* L, int nargs, int nresults) {
  if (auto fits = on_lua_stack(); !fits) {
    // Pops the function and its nargs arguments, as the call would have consumed them.
    lua_pop(L, nargs + 1);
    return fits;
  }
  // A call straight from the agent: whatever the script did inside, the hooks are on
  // for the next (hooks.hpp).
  lua_Debug running;
  // When there is no stack level 0, no function is running, so this call comes straight from the
  // agent and not from inside a script.
  const bool from_agent = !lua_getstack(L, 0, &running);
  const int base = lua_gettop(L) - nargs;
  push_handler(L);
  // The handler goes below the function. With nargs 2 and top 5, base is 3, the function's slot;
  // after the insert the handler sits at 3 and the function at 4, and errfunc 3 names the handler.
  lua_insert(L, base);
  const int status = lua_pcall(L, nargs, nresults, base);
  // The results, or the error value, sit above the handler, so removing it at base leaves them in
  // place.
  lua_remove(L, base);
  if (from_agent) {
    (void)keep_hooks_on(L);
    log_failed_finalizers(L);
  }
  if (status != 0) return std::unexpected(pop_error(L, status));
  return {};
}

std::expected<void, Error> exec(lua_State* L, std::string_view chunk, const char* name) {
  if (auto loaded = load(L, chunk, name); !loaded) return loaded;
  return call(L, 0, 0);
}

}  // namespace brenvo_agent::lua
