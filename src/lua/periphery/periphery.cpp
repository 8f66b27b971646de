#include "lua/periphery/periphery.hpp"

#include "lua/periphery/gpio/gpio.hpp"
#include "lua/periphery/i2c/i2c.hpp"
#include "lua/periphery/led/led.hpp"
#include "lua/periphery/serial/serial.hpp"
#include "lua/protect.hpp"

namespace brenvo_agent::lua::periphery {
namespace {

// Built once here, so require('periphery') gives the registered classes even after a
// script has replaced an entry of package.loaded.
constexpr const char* kAggregate = R"(
local periphery = {
  GPIO = require('periphery.GPIO'),
  I2C = require('periphery.I2C'),
  LED = require('periphery.LED'),
  Serial = require('periphery.Serial'),
}
package.preload['periphery'] = function() return periphery end
)";

}  // namespace

std::expected<void, Error> preload(lua_State* L, const Devices& devices) {
  if (auto stored = protect(L, [&](lua_State* state) { store_devices(state, devices); }); !stored) return stored;
  if (auto done = gpio::preload(L); !done) return done;
  if (auto done = i2c::preload(L); !done) return done;
  if (auto done = led::preload(L); !done) return done;
  if (auto done = serial::preload(L); !done) return done;
  return exec(L, kAggregate, "=periphery");
}

}  // namespace brenvo_agent::lua::periphery
