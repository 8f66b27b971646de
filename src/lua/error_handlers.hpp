#pragma once
// The error handler of xpcall runs with the hooks off when the error came from the
// entry check (a C stack overflow): LuaJIT calls it from inside the hook. So
// xpcall gives the library's function a stand-in for the handler, which holds the
// memory cap in the allocator while the handler runs there (state_record.hpp).
#include <lua.hpp>

namespace brenvo_agent::lua {

// Raises on failure; run it inside protect().
void guard_error_handlers(lua_State* L);

}  // namespace brenvo_agent::lua
