#pragma once
// Full garbage collections that also work in a state left at its memory cap. LuaJIT
// does not collect when an allocation fails, so a state a script filled keeps its
// garbage until someone collects it; and the usual way into protected mode
// (lua_cpcall) allocates a closure first, which fails in such a state. The
// collecting function is made when the state opens and called from the registry,
// so nothing is allocated before the collection runs.
#include <cstddef>
#include <lua.hpp>
#include <vector>

#include "lua/error.hpp"

namespace brenvo_agent::lua {

// Keeps the collecting function in the registry; State::open does this. Raises on
// failure; run it inside protect().
void keep_collector(lua_State* L);

// Runs a full collection cycle to its end. A finalizer that fails ends only itself:
// the cycle goes on, and the failures come back in the order they happened (at most
// kMaxFinalizerErrors of them; the collection stops there). Nothing happens in a
// state without the collecting function.
inline constexpr std::size_t kMaxFinalizerErrors = 64;
std::vector<Error> collect_fully(lua_State* L);

// Whether less than an eighth of the state's memory cap is left; never for a state
// without a cap or not made by State::open.
bool near_memory_cap(lua_State* L);

}  // namespace brenvo_agent::lua
