#pragma once
// The error handler of xpcall runs with the hooks off when the error came from the
// state's hook (the entry check's C stack overflow, a stop): LuaJIT calls it from
// inside the hook, where no stop reaches it. So xpcall gives the library's function
// a stand-in for the handler, which calls the script's handler only where the hooks
// are on; else xpcall gives back false and the error as it was raised.
#include <lua.hpp>

namespace brenvo_agent::lua {

// Raises on failure; run it inside protect(), after check_every_entry.
void guard_error_handlers(lua_State* L);

}  // namespace brenvo_agent::lua
