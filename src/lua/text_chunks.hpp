#pragma once
// Scripts compile source text only. LuaJIT does not verify bytecode: a damaged
// chunk (string.dump's output with a few bytes changed) can crash the process. So
// load, loadstring, loadfile, dofile and require's search of Lua files take text
// chunks and refuse binary ones; the agent's own loading of a script file, whose
// length is checked against its file info, is not affected.
#include <lua.hpp>

namespace brenvo_agent::lua {

// Replaces those functions of `L` with text-only ones. Raises on failure; run it
// inside protect().
void allow_text_chunks_only(lua_State* L);

}  // namespace brenvo_agent::lua
