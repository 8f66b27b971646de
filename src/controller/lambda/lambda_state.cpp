/*
 * Opens a Lua state with the default memory cap and the given stop request, then preloads the
 * crc16, periphery and socket modules into it, in that order.
 */
#include "controller/lambda/lambda_state.hpp"

#include "lua/crc16/crc16.hpp"
#include "lua/periphery/periphery.hpp"
#include "lua/socket/socket.hpp"

namespace brenvo_agent::controller::lambda {

std::expected<lua::State, lua::Error> new_lambda_state(const lua::periphery::Devices& devices,
                                                       std::shared_ptr<lua::StopRequest> stop) {
  auto state = lua::State::open(lua::State::kDefaultMemoryCap, std::move(stop));
  if (!state) return state;
  lua_State* L = state->get();
  // The first preload that fails returns its error at once, and the later modules are not
  // registered.
  if (auto done = lua::crc16::preload(L); !done) return std::unexpected(done.error());
  if (auto done = lua::periphery::preload(L, devices); !done) return std::unexpected(done.error());
  if (auto done = lua::socket::preload(L); !done) return std::unexpected(done.error());
  return state;
}

}  // namespace brenvo_agent::controller::lambda
