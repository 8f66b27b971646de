#pragma once
// The memory of one Lua state: a byte count and an optional cap, so a runaway script
// fails with "not enough memory" instead of getting the agent killed.
// LuaJIT does not survive every allocation failure: one met inside some of its
// built-in functions crashes it while it unwinds. So the cap is kept where failing is
// safe, at function entries (entry_check.hpp): once the state holds more than the cap,
// its next call fails. The allocator itself refuses only past a quarter more than the
// cap, which code between two calls seldom reaches, and while the C stack is nearly
// used up (c_stack.hpp). Where LuaJIT runs Lua code with its hooks off, so that no
// entry check stands, the allocator holds the cap itself.
#include <cstddef>

namespace brenvo_agent::lua {

struct Memory {
  std::size_t in_use = 0;
  std::size_t cap = 0;  // 0: no cap

  bool over_cap() const { return cap != 0 && in_use > cap; }
  // What no allocation may take the state past.
  std::size_t limit(bool hooks_off) const { return hooks_off ? cap : cap + cap / 4; }
};

// lua_Alloc; `ud` is the state's record (state_record.hpp).
void* allocate(void* ud, void* ptr, std::size_t old_size, std::size_t new_size);

}  // namespace brenvo_agent::lua
