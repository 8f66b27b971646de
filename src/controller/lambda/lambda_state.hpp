#pragma once
// The Lua state of a lambda run: a fresh state with the modules `crc16`, `periphery`
// and `socket` registered, in that order. The trigger-type event loop and the
// tunnel's run-lambda request both start from here.
#include <expected>
#include <memory>

#include "lua/error.hpp"
#include "lua/periphery/devices/devices.hpp"
#include "lua/state.hpp"

namespace brenvo_agent::controller::lambda {

// Stops at the first registration that fails. `stop` is the state's stop request,
// kept by whoever may need to stop its scripts (a new one when none is given).
std::expected<lua::State, lua::Error> new_lambda_state(const lua::periphery::Devices& devices,
                                                       std::shared_ptr<lua::StopRequest> stop = nullptr);

}  // namespace brenvo_agent::controller::lambda
