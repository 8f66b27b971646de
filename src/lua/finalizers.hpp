#pragma once
// Finalizers that scripts set run where a stop reaches them, and fail alone. Scripts
// can set __gc only on the metatable of a userdata: through newproxy(true) or the io
// library's file metatable (the agent's own objects hide theirs, and there is no
// `debug`). So the first gives scripts a stand-in metatable whose __gc field wraps the
// function, and the second is hidden. Reading the stand-in gives the real metatable's
// fields (__gc as the script set it, never the wrapper); rawset and rawget on it
// reach only the stand-in. Its __metatable is what getmetatable gives, as a script
// sets it; unset (nil), the stand-in again: a script never reaches the real metatable.
// LuaJIT runs finalizers inside the collector with its hooks off, where no stop reaches
// a script that loops, and raises a finalizer's error in whatever code made the
// allocation that ran the collector. So the wrapper does not call the script's
// function: it keeps its object (one place each, the function found again through the
// object's metatable; after one keep fails for memory, the others fail at once), and
// the agent runs what was kept with the hooks on, each in a protected call of its own
// whose failure is counted for one log line per call (log_failed_finalizers): inside
// the C functions of the agent's that a script calls with the hooks on (after each
// collectgarbage, before each newproxy, which makes every object a script finalizer
// can be set on, so that they never pile up to the cap, and before each opening of
// the io library, whose dropped files are kept behind them; a stop that came
// meanwhile is raised there), and where else the agent says (the lambda loop after
// every lambda and every event). Never inside the allocator or a hook. The list gives
// its memory back once drained. A stopped state runs none, and a closing one keeps
// none: finalizers of objects still alive when their state closes, or kept and not
// yet run, do not run. The agent's own finalizers (files, devices) run in the
// collector unless finalizers kept before them still wait to run (as a rule script
// ones of the same collection): then they are kept behind those and run after them
// by the agent, with the hooks off, at the latest as the state closes
// (order_finalizer).
#include <lua.hpp>

#include "lua/error.hpp"

namespace brenvo_agent::lua {

// Raises on failure; run it inside protect(), after check_every_entry.
void guard_finalizers(lua_State* L);

// Runs the script finalizers kept so far, oldest first, until none is left (also
// those kept meanwhile) or the state was asked to stop. Call it where no hook and no
// finalizer runs: between the agent's calls into the state, or from a C function a
// script called. Does nothing while it runs already further up, or with the hooks
// off.
void run_kept_finalizers(lua_State* L);

// Counts, for log_failed_finalizers, a finalizer's failure that a collection of the
// agent's gave back (collect_fully).
void count_failed_finalizer(lua_State* L, const Error& failure);

// Logs once the finalizers that failed, or could not be kept, since the last time (a
// collection at the cap fails to keep thousands, and a script can drop as many
// proxies whose finalizers raise): "Failed running N finalizers: " and why the first
// failed ("Failed running finalizer: " for one). The agent calls it after each of its
// calls into the state, each lambda and as the state closes, so one run logs one line.
void log_failed_finalizers(lua_State* L);

// Runs, as the state closes, what the agent's own finalizers kept (order_finalizer);
// the script finalizers kept are dropped. Call it before lua_close, where the
// state's next collections keep nothing more.
void finish_kept_finalizers(lua_State* L);

// Makes the agent's own __gc (a C function) of the metatable at `index` (absolute)
// run after the script finalizers kept before it in the same collection, as plain
// LuaJIT orders them, so that those find the file or device open. Raises on failure;
// run it inside protect(), after guard_finalizers.
void order_finalizer(lua_State* L, int index);

}  // namespace brenvo_agent::lua
