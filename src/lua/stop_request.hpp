#pragma once
// A request that a Lua state stop running scripts, made from any thread by whoever
// started the script (the tunnel when the stream that asked for it ends, the
// scheduler when it stops a trigger type). It is sticky: once made it stays, so a
// script that catches the error and carries on is stopped again at its next check.
// The state checks it at every function entry and every few thousand VM
// instructions (entry_check.hpp); the waiting calls of the agent's Lua library
// (socket.sleep, serial reads) wait on its descriptor too, so they end early.
// What it cannot reach is a single C call that blocks or runs long: os.execute, io
// reads from a pipe or terminal, io.open of a FIFO, a serial flush, a device call
// waiting in the kernel or for another job's device lock, and a library function
// that works long inside C (a pattern match that backtracks over a long subject, such
// as string.find(string.rep('a', 30000), '.-.-.-.-.-b'); string.rep or table.concat
// making a string just below the memory cap). The script stops when that call
// returns. No script code runs where LuaJIT turns the hooks off (finalizers.hpp,
// error_handlers.hpp).
#include <atomic>
#include <lua.hpp>
#include <mutex>
#include <string>

#include "util/unique_fd.hpp"

namespace brenvo_agent::lua {

class StopRequest {
 public:
  // Asks the state to stop; `reason` says why ("the tunnel stream ended"). The first
  // reason stays. Safe from any thread, at any time.
  void request(const std::string& reason);
  bool requested() const { return requested_.load(std::memory_order_acquire); }
  // The error a stopped script ends with: "stopped: " and the reason.
  std::string message() const;
  // A descriptor that is readable once the stop was requested, for poll(2); made on
  // first use. -1 when none could be made (a wait then ends only by its time-out).
  int wake_fd();

 private:
  std::atomic<bool> requested_ = false;
  mutable std::mutex mutex_;  // guards reason_ and wake_
  std::string reason_;
  util::UniqueFd wake_;
};

// Keeps `stop` in the state's record (state_record.hpp), for the checks and waits
// below; State::open does this. `stop` must outlive the state. A state not made by
// State::open keeps none.
void keep_stop_request(lua_State* L, StopRequest* stop);

// The state's stop request; nullptr for a state not made by State::open.
StopRequest* stop_request_of(lua_State* L);

// Raises the stop error, the string "stopped: <reason>", when the state was asked to
// stop. A plain string: a traceback taken at every raise would cost as much as the
// stack is deep, again and again for a deep script that catches the error.
// From the state's hook, `event` is the hook's: at a function entry it stays quiet
// for a call straight from the agent (no caller), such as its collection after a
// failure (the script's own next step is stopped), and for a C function entered
// while an error handler runs (the agent's message handler), so that the error
// being raised keeps its text.
void raise_if_stopped(lua_State* L, lua_Debug* event = nullptr);

}  // namespace brenvo_agent::lua
