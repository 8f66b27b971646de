-- Argon40 fan HAT: the fan speed, in percent, is one byte written to the HAT on
-- its I2C bus. Nothing is opened here; each transfer opens the bus for itself.
-- `require` is taken when the script is loaded, as nothing assigned later may change it.
local require = require
local M = {}

function M.init(context, params)
  local I2C = require('periphery.I2C')
  local i2c = I2C(params.device)
  context.addr = params.addr
  context.i2c = i2c
end

-- One write message of one byte: the HAT receives 0x01, 0x01 and the speed.
function M.set_fan_speed(context, speed_pct)
  local i2c, addr = context.i2c, context.addr
  i2c:transfer(addr, {{speed_pct}})
end

return M
