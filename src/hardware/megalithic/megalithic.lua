-- Megalithic chassis: the identify LED is one GPIO line, driven as an output.
-- Constructing the GPIO object opens the chip and checks the line; each write
-- requests the line, sets it and releases it again.
-- `require` is taken when the script is loaded, as nothing assigned later may change it.
local require = require
local M = {}

function M.init(context, params)
  local GPIO = require('periphery.GPIO')
  context.ident_led_gpio = GPIO(params.ident_led_device, params.ident_led_line, params.ident_led_direction)
end

function M.set_ident_led(context, value)
  local gpio = context.ident_led_gpio
  gpio:write(value)
end

return M
