#pragma once
// One Lua state as the agent makes it: our allocator with its cap, the standard
// libraries but `debug` and `ffi`, no compiled modules, a bound on the descriptors
// it holds open.
#include <cstddef>
#include <expected>
#include <lua.hpp>
#include <memory>

#include "lua/allocator.hpp"
#include "lua/error.hpp"

namespace brenvo_agent::lua {

class State {
 public:
  static constexpr std::size_t kDefaultMemoryCap = std::size_t{64} << 20;

  // memory_cap 0: no cap.
  static std::expected<State, Error> open(std::size_t memory_cap = kDefaultMemoryCap);

  State(State&& other) noexcept;
  State& operator=(State&& other) noexcept;
  ~State();

  lua_State* get() const { return state_; }
  std::size_t bytes_in_use() const { return allocator_->in_use; }

 private:
  State(std::unique_ptr<Allocator> allocator, lua_State* state);

  std::unique_ptr<Allocator> allocator_;
  lua_State* state_ = nullptr;
};

}  // namespace brenvo_agent::lua
