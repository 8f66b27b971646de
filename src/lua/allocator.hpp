#pragma once
// The memory of one Lua state: a byte count and an optional cap, so a runaway script
// fails with "not enough memory" instead of getting the agent killed.
// LuaJIT does not survive every allocation failure: one met inside some of its
// built-in functions crashes it while it unwinds. So the cap is kept where failing is
// safe, at function entries (entry_check.hpp): once the state holds more than the cap,
// its next call fails. The allocator itself refuses only past a quarter more than the
// cap, which code between two calls seldom reaches, and while the C stack is nearly
// used up (c_stack.hpp). Where LuaJIT runs Lua code with its hooks off, so that no
// entry check stands (a script's finalizer, the error handler of an error the entry
// check raised), the allocator holds the cap itself.
#include <cstddef>
#include <lua.hpp>

namespace brenvo_agent::lua {

class StopRequest;

struct Allocator {
  std::size_t in_use = 0;
  std::size_t cap = 0;  // 0: no cap
  // How many runs of code with the hooks off are under way.
  int hooks_off = 0;
  // The entry check raised the error being handled, so its handler runs with the
  // hooks off.
  bool entry_check_raised = false;
  // The state's stop request (stop_request.hpp), kept here because the entry check
  // reaches the allocator anyway: no lookup at every call.
  StopRequest* stop = nullptr;

  bool over_cap() const { return cap != 0 && in_use > cap; }
  // What no allocation may take the state past.
  std::size_t limit() const { return hooks_off > 0 ? cap : cap + cap / 4; }

  // The allocator of a state made with Allocator::allocate; else null.
  static Allocator* of(lua_State* L);

  // lua_Alloc; `ud` is the Allocator.
  static void* allocate(void* ud, void* ptr, std::size_t old_size, std::size_t new_size);
};

}  // namespace brenvo_agent::lua
