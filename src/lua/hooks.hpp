#pragma once
// LuaJIT marks its hooks as running while one runs (and while a finalizer does), and
// takes the mark off when an error raised there unwinds through a Lua-level pcall or
// a resume, but not through a protected call made from C: lua_pcall and lua_cpcall
// put back what was there before, while a built-in such as load with a reader
// function catches errors in a protected call of its own. Had script code raised the
// error from the hook (a stop, a call over the memory cap), the hooks would stay off
// for good: no stop, no cap per call. So after the agent's protected calls in which
// script code ran, the hooks are checked, and put back by an error unwound through a
// resume, or, where that fails, the state is asked to stop (its next step from the
// agent ends there).
#include <lua.hpp>

namespace brenvo_agent::lua {

// Whether the hooks are on: a call passes the entry check only then. Allocates
// nothing; may be called over the cap.
bool hooks_on(lua_State* L);

// Puts the hooks back when they are off; false when they stay off (the state was then
// asked to stop). Only an error raised from the hook leaves them off, so it looks
// only after the hook raised one since its last look. Call it only where no hook and no finalizer runs further up: from
// the agent between its calls into the state, or from a C function a script called.
bool keep_hooks_on(lua_State* L);

// Keeps what the two need; raises on failure. Run it inside protect(), after
// check_every_entry.
void prepare_hook_checks(lua_State* L);

}  // namespace brenvo_agent::lua
