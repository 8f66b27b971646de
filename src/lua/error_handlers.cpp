#include "lua/error_handlers.hpp"

#include <string>

#include "lua/state_record.hpp"
#include "lua/stop_request.hpp"

namespace brenvo_agent::lua {
namespace {

// The script's handler (the first upvalue) on the error. A failure of its own is what
// xpcall gives back: raised again, it would come back here, each time one C call
// deeper, where no check stands.
int run_handler(lua_State* L) {
  // A stopped script's handler does not run: called from the hook that raised the
  // stop, it would run with the hooks off, where no stop reaches it.
  if (const StopRequest* stop = stop_request_of(L); stop && stop->requested()) {
    lua_settop(L, 1);
    return 1;
  }
  StateRecord* record = StateRecord::of(L);
  const bool hooks_off = record && record->entry_check_raised;
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  if (hooks_off) ++record->hooks_off;
  lua_pcall(L, lua_gettop(L) - 1, 1, 0);
  if (hooks_off) --record->hooks_off;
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
