#pragma once
// Small helpers for keeping the Lua stack in order across early returns.
#include <lua.hpp>

namespace brenvo_agent::lua {

// The same stack slot as `index`, counted from the bottom, so pushes do not move it.
inline int absolute_index(lua_State* L, int index) {
  return index < 0 && index > LUA_REGISTRYINDEX ? lua_gettop(L) + index + 1 : index;
}

// Puts the stack back to its height at construction, unless released (when what
// was pushed is handed to the caller).
class StackRestore {
 public:
  explicit StackRestore(lua_State* L) : L_(L), top_(lua_gettop(L)) {}
  ~StackRestore() {
    if (L_) lua_settop(L_, top_);
  }
  StackRestore(const StackRestore&) = delete;
  StackRestore& operator=(const StackRestore&) = delete;

  int top() const { return top_; }
  void release() { L_ = nullptr; }

 private:
  lua_State* L_;
  int top_;
};

}  // namespace brenvo_agent::lua
