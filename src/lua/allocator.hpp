#pragma once
// The memory of one Lua state: a byte count and an optional cap, so a runaway script
// fails with "not enough memory" instead of getting the agent killed.
#include <cstddef>

namespace brenvo_agent::lua {

struct Allocator {
  std::size_t in_use = 0;
  std::size_t cap = 0;  // 0: no cap

  // lua_Alloc; `ud` is the Allocator.
  static void* allocate(void* ud, void* ptr, std::size_t old_size, std::size_t new_size);
};

}  // namespace brenvo_agent::lua
