#include "lua/allocator.hpp"

#include <cstdlib>

#include "lua/c_stack.hpp"

namespace brenvo_agent::lua {

void* Allocator::allocate(void* ud, void* ptr, std::size_t old_size, std::size_t new_size) {
  auto& self = *static_cast<Allocator*>(ud);
  const std::size_t held = ptr ? old_size : 0;
  if (new_size == 0) {
    std::free(ptr);
    self.in_use -= held;
    return nullptr;
  }
  const bool grows = new_size > held;
  if (grows && self.cap != 0 && self.in_use - held + new_size > self.limit()) return nullptr;
  if (grows && c_stack_exhausted()) return nullptr;
  void* block = std::realloc(ptr, new_size);
  if (!block) return grows ? nullptr : ptr;  // Lua expects a shrink never to fail.
  self.in_use = self.in_use - held + new_size;
  return block;
}

Allocator* Allocator::of(lua_State* L) {
  void* ud = nullptr;
  if (lua_getallocf(L, &ud) != &Allocator::allocate) return nullptr;
  return static_cast<Allocator*>(ud);
}

}  // namespace brenvo_agent::lua
