#pragma once
// One Lua state as the agent makes it: our allocator with its cap, the standard
// libraries but `debug` and `ffi`, no compiled modules, a bound on the descriptors
// it holds open, and a request to stop (stop_request.hpp) that another thread can make.
#include <cstddef>
#include <expected>
#include <lua.hpp>
#include <memory>

#include "lua/state_record.hpp"
#include "lua/error.hpp"
#include "lua/stop_request.hpp"

namespace brenvo_agent::lua {

class State {
 public:
  static constexpr std::size_t kDefaultMemoryCap = std::size_t{64} << 20;

  // memory_cap 0: no cap. `stop` lets whoever starts the state's scripts stop them
  // (a new request when none is given).
  static std::expected<State, Error> open(std::size_t memory_cap = kDefaultMemoryCap,
                                          std::shared_ptr<StopRequest> stop = nullptr);

  State(State&& other) noexcept;
  State& operator=(State&& other) noexcept;
  ~State();

  lua_State* get() const { return state_; }
  std::size_t bytes_in_use() const { return record_->memory.in_use; }
  const std::shared_ptr<StopRequest>& stop_request() const { return stop_; }

 private:
  State(std::unique_ptr<StateRecord> record, std::shared_ptr<StopRequest> stop, lua_State* state);

  std::unique_ptr<StateRecord> record_;
  std::shared_ptr<StopRequest> stop_;
  lua_State* state_ = nullptr;
};

}  // namespace brenvo_agent::lua
