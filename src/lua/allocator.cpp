/*
 * Serves as Lua's allocation function: it keeps the state's byte count and refuses growth past the
 * record's limit or while the C stack is nearly exhausted.
 */
#include "lua/allocator.hpp"

#include <cstdlib>

#include "lua/c_stack.hpp"
#include "lua/state_record.hpp"

namespace brenvo_agent::lua {

void* allocate(void* ud, void* ptr, std::size_t old_size, std::size_t new_size) {
  auto& record = *static_cast<StateRecord*>(ud);
  Memory& memory = record.memory;
  // With a null ptr, Lua passes an object kind in old_size, so nothing is held.
  const std::size_t held = ptr ? old_size : 0;
  if (new_size == 0) {
    std::free(ptr);
    memory.in_use -= held;
    return nullptr;
  }
  const bool grows = new_size > held;
  if (grows && memory.cap != 0 && memory.in_use - held + new_size > record.limit()) return nullptr;
  if (grows && c_stack_exhausted()) return nullptr;
  void* block = std::realloc(ptr, new_size);
  if (!block) return grows ? nullptr : ptr;  // Lua expects a shrink never to fail.
  memory.in_use = memory.in_use - held + new_size;
  return block;
}

}  // namespace brenvo_agent::lua
