#include "lua/error_handlers.hpp"

#include <string>

#include "lua/hooks.hpp"
#include "lua/state_record.hpp"
#include "lua/stop_request.hpp"

namespace brenvo_agent::lua {
namespace {

// The script's handler (the first upvalue) on the error. A failure of its own is what
// xpcall gives back: raised again, it would come back here, each time one C call
// deeper, where no check stands.
int run_handler(lua_State* L) {
  // Called from the hook that raised the error (a C stack overflow, a stop), the
  // handler would run with the hooks off, where no stop reaches it: it is not called.
  // A stopped script's handler is not called either.
  const StateRecord* record = StateRecord::of(L);
  const bool stopped = record && record->stop_requested();
  if (stopped || (record && !hooks_on(L))) {
    lua_settop(L, 1);
    return 1;
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_pcall(L, lua_gettop(L) - 1, 1, 0);
  return 1;
}

// Gives a function that runs its argument as run_handler does; anything else as it is.
int stand_in(lua_State* L) {
  lua_settop(L, 1);
  if (lua_isfunction(L, 1)) lua_pushcclosure(L, run_handler, 1);
  return 1;
}

// A tail call, so that yields inside still pass and the library's errors still name
// the function as the script called it.
constexpr const char* kXpcallChunk = R"(
local xpcall, stand_in = ...
return function(f, handler, ...) return xpcall(f, stand_in(handler), ...) end
)";

}  // namespace

void guard_error_handlers(lua_State* L) {
  if (luaL_loadbuffer(L, kXpcallChunk, std::char_traits<char>::length(kXpcallChunk), "=xpcall") != 0) lua_error(L);
  lua_getglobal(L, "xpcall");
  lua_pushcfunction(L, stand_in);
  lua_call(L, 2, 1);
  lua_setglobal(L, "xpcall");
}

}  // namespace brenvo_agent::lua
