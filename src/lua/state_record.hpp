#pragma once
// What the agent keeps for one Lua state beside the state itself: its memory, its
// stop request, and what the hooks need to know about the code running. It is the
// userdata of the state's allocator (allocator.hpp), so the entry check, which
// reaches the allocator anyway, finds it with no lookup at every call.
#include <cstdint>
#include <lua.hpp>
#include <string>

#include "lua/allocator.hpp"
#include "lua/stop_request.hpp"

namespace brenvo_agent::lua {

struct StateRecord {
  Memory memory;
  // How many runs of code with the hooks off are under way: the allocator holds the
  // cap itself while any is.
  int hooks_off = 0;
  // How many times the state's hook has run; a call that does not count it up ran
  // with the hooks off.
  std::uint64_t hook_runs = 0;
  // How many times the hook may have raised an error, and how many of those
  // keep_hooks_on has seen: only such an error can leave the hooks off (hooks.hpp).
  std::uint64_t hook_raises = 0;
  std::uint64_t hook_raises_seen = 0;
  // The state's stop request (stop_request.hpp).
  StopRequest* stop = nullptr;
  // The script finalizers the collector kept for the agent to run (finalizers.hpp):
  // the first not yet run and the end of the list, and whether they are being run.
  int kept_first = 0;
  int kept_end = 0;
  bool running_kept = false;
  // Finalizers that failed, or could not be kept, since the last report, and why the
  // first failed (finalizers.hpp).
  int failed_finalizers = 0;
  std::string first_failed_finalizer;
  // A keep failed: the others of that collection fail at once (cleared as soon as
  // script code runs again).
  bool keeping_failed = false;
  // The state is being closed: script finalizers are no longer kept.
  bool closing = false;

  bool stop_requested() const { return stop && stop->requested(); }

  // What no allocation may take the state past.
  std::size_t limit() const { return memory.limit(hooks_off > 0); }

  // The record of a state made with `allocate` as its allocator; else null.
  static StateRecord* of(lua_State* L);
};

}  // namespace brenvo_agent::lua
